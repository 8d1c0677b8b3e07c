#pragma once
// Each worker thread's own page-aligned buffer for request data, kept for the thread's life so
// that requests allocate nothing. Aligned for O_DIRECT on any device.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qbx::fuse {

// At least bytes long; empty when memory runs out.
std::span<std::uint8_t> ThreadBuffer(std::size_t bytes) noexcept;

}  // namespace qbx::fuse
