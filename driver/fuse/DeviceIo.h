#pragma once
// How the engine reads and writes the FUSE device. The answer to the kernel's INIT gains
// FUSE_HANDLE_KILLPRIV_V2, which this libfuse cannot ask for: without it the kernel asks the
// engine for security.capability before every write, under the file's lock, which halves the
// rate of small writes. With it the file system clears set-ID bits and capabilities itself
// (SetIdBits.h).

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

namespace qbx::fuse {

// The session's user data must be its FileSystem.
const fuse_custom_io& DeviceIo() noexcept;

}  // namespace qbx::fuse
