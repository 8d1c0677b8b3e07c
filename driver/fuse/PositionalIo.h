#pragma once
// Whole-range reads and writes at an offset, retried after interruptions and short transfers.
// Each returns 0, or the errno of the call that failed; done counts the bytes moved before it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace qbx::fuse {

// Fewer bytes than length, with 0, only at the end of the file.
int ReadAt(int fd, std::uint8_t* data, std::size_t length, off_t offset, std::size_t& done) noexcept;
int WriteAt(int fd, const std::uint8_t* data, std::size_t length, off_t offset, std::size_t& done) noexcept;

}  // namespace qbx::fuse
