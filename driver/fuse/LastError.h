#pragma once
// The errno of the call that just failed, never 0.

#include <cerrno>

namespace qbx::fuse {

inline int LastError() noexcept { return errno != 0 ? errno : EIO; }

}  // namespace qbx::fuse
