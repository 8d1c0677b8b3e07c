#pragma once
// The subkeys of a schedule spread for the bitsliced cipher: one word per subkey bit, all ones or
// all zeros, so that every block of a batch meets its key bit in one XOR. Built per buffer from
// the schedule in force (no table look-up, no branch on a key bit) and wiped when it goes.

#include "DesBlock.h"

#include <cstdint>

namespace qbx::des::bitsliced {

class KeyMasks {
public:
    // How the masks are made: with AVX2 where the processor has it, or word by word (which
    // tests also ask for, to check it on any processor). The masks are the same.
    enum class Spread { Fastest, WordByWord };

    explicit KeyMasks(const Schedule& schedule, Spread spread = Spread::Fastest) noexcept;
    ~KeyMasks();
    KeyMasks(const KeyMasks&) = delete;
    KeyMasks& operator=(const KeyMasks&) = delete;

    // The 48 masks of round `round` (0..15) in subkey bit order (bit 1 of the subkey first).
    const std::uint64_t* Round(int round) const noexcept { return masks_[round]; }

private:
    std::uint64_t masks_[16][48];
};

}  // namespace qbx::des::bitsliced
