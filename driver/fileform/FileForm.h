#pragma once
// The on-disk form of a protected file: the first HEADER_BYTES bytes (or the whole file when it
// is shorter) enciphered block by block with the data cipher, everything after stored plain,
// nothing added. Whether a file is of a protected kind is told by its first 8 bytes alone.

#include <array>
#include <cstdint>

namespace qbx::fileform {

using Signature = std::array<std::uint8_t, 8>;

inline constexpr Signature SigPageA{0x01, 0x0F, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00};
inline constexpr Signature SigPageB{0x01, 0x0F, 0x00, 0x00, 0x08, 0x02, 0x00, 0x00};
inline constexpr Signature SigTape{0x54, 0x41, 0x50, 0x45, 0x00, 0x00, 0x03, 0x00};  // "TAPE" 00 00 03 00

// Compared in this order.
inline constexpr std::array<Signature, 3> Signatures{SigPageA, SigPageB, SigTape};

inline constexpr std::uint32_t HEADER_BYTES = 8192;

// Set in a stream's flags when its file is of a protected kind but its header is stored plain.
inline constexpr std::uint32_t STM_PLAIN = 0x80000000;

// Debug level bit of failure lines.
inline constexpr std::uint32_t DBG_ERROR = 0x100;

// Whether the first 8 bytes of the buffer are one of the plain signatures.
bool IsSignature(const std::uint8_t* first8) noexcept;

}  // namespace qbx::fileform
