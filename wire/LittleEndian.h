#pragma once
// The 32-bit little-endian words of every format in this folder.

#include <cstddef>
#include <cstdint>

namespace qbx::wire {

inline constexpr std::size_t WordBytes = 4;

inline void PutLe32(std::uint8_t* to, std::uint32_t value) noexcept {
    for (std::size_t i = 0; i < WordBytes; ++i) to[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint32_t GetLe32(const std::uint8_t* from) noexcept {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < WordBytes; ++i) value |= static_cast<std::uint32_t>(from[i]) << (8 * i);
    return value;
}

}  // namespace qbx::wire
