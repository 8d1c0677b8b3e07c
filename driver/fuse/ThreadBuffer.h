#pragma once
// Each worker thread's own page-aligned buffer for request data, kept for the thread's life so
// that requests allocate nothing. Aligned for O_DIRECT on any device.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qbx::fuse {

// What a thread's buffer holds: a request's own data, or a second range built beside it (the
// covering range of a read-modify-write).
enum class BufferUse { Request, Covering };

// Memory at this alignment suits O_DIRECT on any device.
inline constexpr std::size_t DirectMemoryAlignment = 4096;
inline bool DirectMemory(const void* memory) noexcept {
    return reinterpret_cast<std::uintptr_t>(memory) % DirectMemoryAlignment == 0;
}

// At least bytes long; empty when memory runs out.
std::span<std::uint8_t> ThreadBuffer(std::size_t bytes, BufferUse use = BufferUse::Request) noexcept;

}  // namespace qbx::fuse
