#pragma once
// Status codes of the filter platform: the codes the ports carry, under the platform's names.

#include "wire/NtStatus.h"

namespace qbx::flt {
using namespace ::qbx::wire::ntstatus;
}  // namespace qbx::flt
