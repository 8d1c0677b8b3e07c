#include "BitslicedKeys.h"

#include <immintrin.h>

#include <cstring>

namespace qbx::des::bitsliced {
namespace {

// The 48-bit subkey of each round, bit 1 of the subkey the most significant. Subkey bit
// 6*box + j + 1 is bit 5 - j of the box's 6-bit group; the groups of boxes 1, 3, 5, 7 are the
// bytes of the round's first word (box 1 highest), those of 2, 4, 6, 8 of the second.
void Subkeys(const Schedule& schedule, std::uint64_t (&subkeys)[16]) noexcept {
    for (std::size_t round = 0; round < 16; ++round) {
        std::uint64_t subkey = 0;
        for (std::size_t box = 0; box < 8; ++box) {
            const std::uint32_t word = schedule[2 * round + (box & 1)];
            subkey = subkey << 6 | ((word >> (24 - 8 * (box >> 1))) & 0x3F);
        }
        subkeys[round] = subkey;
    }
}

void SpreadWordByWord(const std::uint64_t (&subkeys)[16], std::uint64_t (&masks)[16][48]) noexcept {
    for (std::size_t round = 0; round < 16; ++round)
        for (std::size_t i = 0; i < 48; ++i) masks[round][i] = 0 - ((subkeys[round] >> (47 - i)) & 1);
}

// Four masks an instruction: word by word, spreading costs a tenth of a header's transformation.
__attribute__((target("avx2"))) void SpreadAvx2(const std::uint64_t (&subkeys)[16],
                                                std::uint64_t (&masks)[16][48]) noexcept {
    const __m256i one = _mm256_set1_epi64x(1);
    for (std::size_t round = 0; round < 16; ++round) {
        const __m256i subkey = _mm256_set1_epi64x(static_cast<long long>(subkeys[round]));
        for (int i = 0; i < 48; i += 4) {
            const __m256i shifts = _mm256_setr_epi64x(47 - i, 46 - i, 45 - i, 44 - i);
            const __m256i bits = _mm256_and_si256(_mm256_srlv_epi64(subkey, shifts), one);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(&masks[round][i]),
                                _mm256_sub_epi64(_mm256_setzero_si256(), bits));
        }
    }
}

}  // namespace

KeyMasks::KeyMasks(const Schedule& schedule, Spread spread) noexcept {
    std::uint64_t subkeys[16];
    Subkeys(schedule, subkeys);
    __builtin_cpu_init();
    if (spread == Spread::Fastest && __builtin_cpu_supports("avx2"))
        SpreadAvx2(subkeys, masks_);
    else
        SpreadWordByWord(subkeys, masks_);
    explicit_bzero(subkeys, sizeof subkeys);
}

KeyMasks::~KeyMasks() { explicit_bzero(masks_, sizeof masks_); }

}  // namespace qbx::des::bitsliced
