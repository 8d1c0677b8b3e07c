// The bitsliced form on 64-bit integer words: 64 blocks a batch, any x86-64 processor.

#include "BitslicedForms.h"

#include <bit>
#include <cstring>

#include "BitslicedDes.h"

namespace qbx::des::bitsliced {
namespace {

// Load and Store copy eight bytes straight into a word, so the word's bit layout matches the byte
// order only on a little-endian host. This assertion stops the build anywhere else.
static_assert(std::endian::native == std::endian::little, "blocks are loaded as little-endian words");

struct Portable {
    using Word = std::uint64_t;
    static constexpr std::size_t Lanes = 1;
    static constexpr bool HasTernary = false;
    // memcpy reads from any byte address, so the batch buffer needs no alignment.
    static Word Load(const std::uint8_t* p) noexcept {
        Word w;
        std::memcpy(&w, p, sizeof w);
        return w;
    }
    static void Store(std::uint8_t* p, Word w) noexcept { std::memcpy(p, &w, sizeof w); }
    static Word Broadcast(std::uint64_t mask) noexcept { return mask; }
    static Word And(Word a, Word b) noexcept { return a & b; }
    static Word Or(Word a, Word b) noexcept { return a | b; }
    static Word Xor(Word a, Word b) noexcept { return a ^ b; }
    // The negation falls on the first operand: AndNot(a, b) is ~a & b, not a & ~b.
    static Word AndNot(Word a, Word b) noexcept { return ~a & b; }
    static Word Not(Word a) noexcept { return ~a; }
    template <int N>
    static Word ShiftLeft(Word a) noexcept {
        return a << N;
    }
    template <int N>
    static Word ShiftRight(Word a) noexcept {
        return a >> N;
    }
};

}  // namespace

void TransformBatchPortable(const KeyMasks& keys, std::uint8_t* blocks) noexcept {
    TransformBatch<Portable>(keys, blocks);
}

}  // namespace qbx::des::bitsliced
