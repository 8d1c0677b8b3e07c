#include "BitslicedForms.h"

#include <array>
#include <cstring>

namespace qbx::des::bitsliced {
namespace {

bool Always() noexcept { return true; }

bool HasAvx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool HasAvx512() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

constexpr std::uint64_t MostBatchBlocks = 512;

// From 16 blocks on a padded batch costs about what the table-driven cipher takes for them
// (bench/qbx_bench_cipher: 1.6 us a batch, 90 ns a block).
constexpr std::array<Form, 3> AllForms{{
    {"portable", 64, 16, Always, TransformBatchPortable},
    {"avx2", 256, 16, HasAvx2, TransformBatchAvx2},
    {"avx512", 512, 16, HasAvx512, TransformBatchAvx512},
}};

const Form& Choose() noexcept {
    const Form* best = &AllForms[0];
    for (const Form& form : AllForms)
        if (form.supported()) best = &form;
    return *best;
}

// The last blocks of a buffer, fewer than a batch, transformed in a zero-padded copy.
void TransformPadded(const Form& form, const KeyMasks& keys, std::uint8_t* blocks, std::uint64_t count) noexcept {
    alignas(64) std::uint8_t batch[8 * MostBatchBlocks];
    std::memcpy(batch, blocks, 8 * count);
    std::memset(batch + 8 * count, 0, 8 * (form.batchBlocks - count));
    form.transformBatch(keys, batch);
    std::memcpy(blocks, batch, 8 * count);
    explicit_bzero(batch, 8 * form.batchBlocks);
}

}  // namespace

std::span<const Form> Forms() noexcept { return AllForms; }

const Form& ChosenForm() noexcept {
    static const Form& chosen = Choose();
    return chosen;
}

void TransformBlocks(const Form& form, const Schedule& schedule, std::uint8_t* buffer, std::uint64_t length) noexcept {
    const std::uint64_t blocks = length == 0 ? 0 : (length - 1) / 8 + 1;
    if (blocks == 0) return;
    const KeyMasks keys(schedule);
    const std::uint64_t whole = blocks / form.batchBlocks * form.batchBlocks;
    for (std::uint64_t i = 0; i < whole; i += form.batchBlocks) form.transformBatch(keys, buffer + 8 * i);
    if (whole < blocks) TransformPadded(form, keys, buffer + 8 * whole, blocks - whole);
}

}  // namespace qbx::des::bitsliced
