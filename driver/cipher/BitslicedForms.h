#pragma once
// The bitsliced forms of DES this build carries (64-bit words, AVX2, AVX-512) and the one chosen
// for this processor, once, at first use.

#include "BitslicedKeys.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace qbx::des::bitsliced {

struct Form {
    std::string_view name;
    std::uint64_t batchBlocks;  // blocks transformed together
    // From this many blocks on, a batch (padded if need be) costs less than the table-driven
    // cipher does block by block.
    std::uint64_t worthFrom;
    bool (*supported)() noexcept;  // whether this processor runs it
    void (*transformBatch)(const KeyMasks& keys, std::uint8_t* blocks) noexcept;
};

// Every form, the portable one first; the others only where the processor has their features.
std::span<const Form> Forms() noexcept;

// The fastest form this processor runs.
const Form& ChosenForm() noexcept;

// Transforms ceil(length / 8) blocks in place with `form`: whole batches where the buffer holds
// them, the rest through a padded batch on the stack.
void TransformBlocks(const Form& form, const Schedule& schedule, std::uint8_t* buffer, std::uint64_t length) noexcept;

void TransformBatchPortable(const KeyMasks& keys, std::uint8_t* blocks) noexcept;
void TransformBatchAvx2(const KeyMasks& keys, std::uint8_t* blocks) noexcept;
void TransformBatchAvx512(const KeyMasks& keys, std::uint8_t* blocks) noexcept;

}  // namespace qbx::des::bitsliced
