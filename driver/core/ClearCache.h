#pragma once
// Throws away what the system cache holds of a file, never waiting for the file system's locks.

#include "driver/flt/FilterManager.h"

namespace qbx::core {

// True when the cached data was thrown away or was out of reach (no structures, locks held by
// another thread); false when a step of the purge failed.
bool ClearCache(flt::FilterManager& manager, flt::FileObject& file) noexcept;

}  // namespace qbx::core
