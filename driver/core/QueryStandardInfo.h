#pragma once
// The standard information of the file an operation concerns, queried synchronously from the
// filter's own instance.

#include "driver/flt/FilterManager.h"

namespace qbx::core {

flt::NTSTATUS QueryStandardInfo(flt::FilterManager& manager, const flt::FltObjects& objects,
                                flt::FileStandardInformation& information) noexcept;

}  // namespace qbx::core
