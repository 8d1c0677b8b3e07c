#pragma once
// DES (FIPS 46-3) in electronic-codebook mode: the one block primitive that the filter's data
// cipher and the console's string cipher share, so both produce the same bytes under one key.

#include <array>
#include <cstdint>

namespace qbx::des {

// Sixteen round subkeys, each pre-split into two words of four 6-bit groups (one per byte, low
// 6 bits): word 0 holds the groups for S-boxes 1, 3, 5, 7, word 1 those for S-boxes 2, 4, 6, 8.
using Schedule = std::array<std::uint32_t, 32>;
using Key = std::array<std::uint8_t, 8>;

// Key schedule in enciphering order (K1..K16). The low bit of each key byte is ignored.
Schedule EncryptScheduleOf(const Key& key) noexcept;

// The same subkeys in deciphering order (K16..K1).
Schedule Reversed(const Schedule& schedule) noexcept;

// Transforms ceil(length / 8) blocks in place from the start of the buffer: b0 of each block is
// the most significant byte of the 64-bit DES input. Allocates nothing, takes no lock.
void TransformBlocks(const Schedule& schedule, std::uint8_t* buffer, std::uint64_t length) noexcept;

}  // namespace qbx::des
