#pragma once
// How the engine reads and writes the FUSE device. The answer to the kernel's INIT gains
// FUSE_HANDLE_KILLPRIV_V2, which this libfuse cannot ask for: without it the kernel asks the
// engine for security.capability before every write, under the file's lock, which halves the
// rate of small writes. With it the file system clears set-ID bits and capabilities itself
// (SetIdBits.h).
//
// Where the kernel offers passthrough (Passthrough.h) and the engine wants it, the answer to
// INIT asks for it, and the answer to an open may name a backing file.

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <cstdint>

namespace qbx::fuse {

// The session's user data must be its FileSystem.
const fuse_custom_io& DeviceIo() noexcept;

// The answer to the open or create this thread sends next is served by the kernel from the
// backing file registered under backingId.
void AnswerOpenWithBacking(std::int32_t backingId) noexcept;

}  // namespace qbx::fuse
