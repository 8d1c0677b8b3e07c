#pragma once
// What the kernel does to a file that someone without the right to keep them changes (writes,
// truncates, allocates): its set-user-ID bit goes, and its set-group-ID bit when group execution
// is on. The engine changes files as root, whom the underlying file system lets keep them, so
// it clears them itself. Capabilities need nothing: the underlying file system drops them on any
// change, root's included.

#include "driver/fuse/Requestor.h"

namespace qbx::fuse {

// fd: any descriptor of the file, O_PATH included. True when bits were cleared.
bool ClearSetIdBits(const Requestor& changer, int fd) noexcept;

}  // namespace qbx::fuse
