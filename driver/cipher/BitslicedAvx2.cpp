// The bitsliced form on AVX2 registers: 256 blocks a batch. Only this file is compiled for AVX2,
// and it runs only where the processor has it.

#include "BitslicedForms.h"
#include "BitslicedKeys.h"
#include "DesTables.h"
#include "TargetIsa.h"

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <utility>

// Everything up to QBX_TARGET_END, including the templates of BitslicedDes.h, is compiled for
// AVX2, so TransformBatch<Avx2> uses AVX2 instructions.
QBX_TARGET_BEGIN("avx2")

#include "BitslicedDes.h"

namespace qbx::des::bitsliced {
namespace {

struct Avx2 {
    using Word = __m256i;
    // There are four 64-bit lanes, one block each, so 64 rows make a batch of 256 blocks.
    static constexpr std::size_t Lanes = 4;
    // With HasTernary false, BitslicedDes.h builds its gates from And, Or, AndNot and Not.
    static constexpr bool HasTernary = false;
    static Word Load(const std::uint8_t* p) noexcept { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void Store(std::uint8_t* p, Word w) noexcept { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), w); }
    static Word Broadcast(std::uint64_t mask) noexcept { return _mm256_set1_epi64x(static_cast<long long>(mask)); }
    static Word And(Word a, Word b) noexcept { return _mm256_and_si256(a, b); }
    static Word Or(Word a, Word b) noexcept { return _mm256_or_si256(a, b); }
    static Word Xor(Word a, Word b) noexcept { return _mm256_xor_si256(a, b); }
    // The intrinsic negates its first operand, giving ~a & b as required.
    static Word AndNot(Word a, Word b) noexcept { return _mm256_andnot_si256(a, b); }
    // AVX2 has no NOT, so XOR with all ones gives it.
    static Word Not(Word a) noexcept { return _mm256_xor_si256(a, _mm256_set1_epi64x(-1)); }
    template <int N>
    static Word ShiftLeft(Word a) noexcept {
        // The shift stays within each 64-bit lane, so no bit crosses into a neighbouring block.
        return _mm256_slli_epi64(a, N);
    }
    template <int N>
    static Word ShiftRight(Word a) noexcept {
        return _mm256_srli_epi64(a, N);
    }
};

}  // namespace

// This is the entry the avx2 Form calls; the instantiation lives here so that it carries this
// file's target options.
void TransformBatchAvx2(const KeyMasks& keys, std::uint8_t* blocks) noexcept { TransformBatch<Avx2>(keys, blocks); }

}  // namespace qbx::des::bitsliced

QBX_TARGET_END()
