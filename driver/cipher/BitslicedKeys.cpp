#include "BitslicedKeys.h"

#include <cstring>

namespace qbx::des::bitsliced {

// Subkey bit 6*box + j + 1 is bit 5 - j of the box's 6-bit group; the groups of boxes 1, 3, 5, 7
// are the bytes of the round's first word (box 1 highest), those of 2, 4, 6, 8 of the second.
KeyMasks::KeyMasks(const Schedule& schedule) noexcept {
    for (int round = 0; round < 16; ++round) {
        for (int box = 0; box < 8; ++box) {
            const std::uint32_t word = schedule[static_cast<std::size_t>(2 * round + (box & 1))];
            const std::uint32_t group = (word >> (24 - 8 * (box >> 1))) & 0x3F;
            for (int j = 0; j < 6; ++j) masks_[round][6 * box + j] = 0 - static_cast<std::uint64_t>((group >> (5 - j)) & 1);
        }
    }
}

KeyMasks::~KeyMasks() { explicit_bzero(masks_, sizeof masks_); }

}  // namespace qbx::des::bitsliced
