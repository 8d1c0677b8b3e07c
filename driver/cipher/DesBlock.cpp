/*
 * Implements DES-ECB on byte buffers. EncryptScheduleOf expands a key with PC1, the per-round
 * rotations and PC2, then repacks each 48-bit subkey into two words of 6-bit groups in the layout
 * RoundFunction reads. TransformBlock loads a block big-endian and applies the exchange-and-mask
 * initial permutation. It runs sixteen table-driven rounds on halves kept rotated left by one bit,
 * then undoes all of that with the final permutation. Reversed reorders the subkeys for
 * decryption, and TransformBlocks applies one schedule to every block covering a length.
 */
#include "DesBlock.h"

#include "DesTables.h"

namespace qbx::des {
namespace {

// n must be 1..31: a shift by 32 is undefined. The callers pass 1 and 4.
constexpr std::uint32_t RotateRight(std::uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

// The first key byte lands in the top eight bits, so key bit 1 is bit 63, matching Permute's
// numbering from the most significant bit.
std::uint64_t KeyBits(const Key& key) noexcept {
    std::uint64_t bits = 0;
    for (std::uint8_t byte : key) bits = bits << 8 | byte;
    return bits;
}

// Selects bits of `input` (numbered 1..inputWidth from the most significant) in table order.
template <std::size_t N>
std::uint64_t Permute(std::uint64_t input, int inputWidth, const std::array<std::uint8_t, N>& table) noexcept {
    std::uint64_t output = 0;
    // Position p picks bit inputWidth - p: with width 64, position 1 takes bit 63 and position 64
    // takes bit 0.
    for (std::uint8_t position : table) output = output << 1 | ((input >> (inputWidth - position)) & 1);
    return output;
}

// The bits pushed past bit 27 come back at the bottom, and the mask clears the overflow. For
// example, half 0x8000001 with n 1 gives (0x10000002 | 1) & 0x0FFFFFFF = 0x0000003.
std::uint32_t Rotate28(std::uint32_t half, int n) noexcept { return ((half << n) | (half >> (28 - n))) & 0x0FFFFFFF; }

// Box 0 shifts by 42 and takes subkey bits 47..42, the top six of the 48. Box 7 takes bits 5..0.
std::uint32_t Group(std::uint64_t subkey, int box) noexcept {  // box 0..7, 6 bits each, S1 first
    return static_cast<std::uint32_t>(subkey >> (42 - 6 * box)) & 0x3F;
}

// Initial permutation as exchange-and-mask steps; both halves come out rotated left by one bit.
void InitialPermutation(std::uint32_t& left, std::uint32_t& right) noexcept {
    std::uint32_t t = ((left >> 4) ^ right) & 0x0F0F0F0F;
    right ^= t;
    left ^= t << 4;
    t = ((left >> 16) ^ right) & 0x0000FFFF;
    right ^= t;
    left ^= t << 16;
    t = ((right >> 2) ^ left) & 0x33333333;
    left ^= t;
    right ^= t << 2;
    t = ((right >> 8) ^ left) & 0x00FF00FF;
    left ^= t;
    right ^= t << 8;
    right = RotateLeft(right, 1);
    t = (left ^ right) & 0xAAAAAAAA;
    left ^= t;
    right ^= t;
    left = RotateLeft(left, 1);
}

// Undoes InitialPermutation's steps in reverse order, starting with its two one-bit rotations.
void FinalPermutation(std::uint32_t& left, std::uint32_t& right) noexcept {
    right = RotateRight(right, 1);
    std::uint32_t t = (left ^ right) & 0xAAAAAAAA;
    left ^= t;
    right ^= t;
    left = RotateRight(left, 1);
    t = ((left >> 8) ^ right) & 0x00FF00FF;
    right ^= t;
    left ^= t << 8;
    t = ((left >> 2) ^ right) & 0x33333333;
    right ^= t;
    left ^= t << 2;
    t = ((right >> 16) ^ left) & 0x0000FFFF;
    left ^= t;
    right ^= t << 16;
    t = ((right >> 4) ^ left) & 0x0F0F0F0F;
    left ^= t;
    right ^= t << 4;
}

// One round on halves kept rotated left by one bit: rotating right by 4 lines up the expansion
// groups of S-boxes 1, 3, 5, 7 with the low 6 bits of each byte, the word as is those of 2, 4, 6, 8.
inline std::uint32_t RoundFunction(std::uint32_t right, const std::uint32_t* subkey) noexcept {
    const auto& T = RoundTables;
    // subkey[0] carries the groups of S-boxes 1, 3, 5, 7, so it meets the rotated word. subkey[1]
    // carries those of 2, 4, 6, 8 for the unrotated one.
    const std::uint32_t odd = RotateRight(right, 4) ^ subkey[0];
    const std::uint32_t even = right ^ subkey[1];
    // Each index is the low six bits of one byte, and T[k] serves S-box k + 1.
    return T[0][(odd >> 24) & 0x3F] ^ T[2][(odd >> 16) & 0x3F] ^ T[4][(odd >> 8) & 0x3F] ^ T[6][odd & 0x3F] ^
           T[1][(even >> 24) & 0x3F] ^ T[3][(even >> 16) & 0x3F] ^ T[5][(even >> 8) & 0x3F] ^ T[7][even & 0x3F];
}

std::uint32_t LoadBigEndian(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void StoreBigEndian(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void TransformBlock(const Schedule& schedule, std::uint8_t* block) noexcept {
    std::uint32_t left = LoadBigEndian(block);
    std::uint32_t right = LoadBigEndian(block + 4);
    InitialPermutation(left, right);
    const std::uint32_t* subkey = schedule.data();
    // Two rounds per pass, updating left and then right, so the halves never need swapping. The
    // subkey pointer steps four words, two rounds' worth.
    for (int round = 0; round < 8; ++round, subkey += 4) {
        left ^= RoundFunction(right, subkey);
        right ^= RoundFunction(left, subkey + 2);
    }
    FinalPermutation(left, right);
    StoreBigEndian(block, right);  // the halves are not swapped back after the last round
    StoreBigEndian(block + 4, left);
}

}  // namespace

Schedule EncryptScheduleOf(const Key& key) noexcept {
    const std::uint64_t selected = Permute(KeyBits(key), 64, PC1);
    // selected holds 56 bits: C is the upper 28 and D the lower 28.
    auto c = static_cast<std::uint32_t>(selected >> 28);
    auto d = static_cast<std::uint32_t>(selected & 0x0FFFFFFF);
    Schedule schedule{};
    for (std::size_t round = 0; round < 16; ++round) {
        c = Rotate28(c, Shifts[round]);
        d = Rotate28(d, Shifts[round]);
        const std::uint64_t subkey = Permute(static_cast<std::uint64_t>(c) << 28 | d, 56, PC2);
        // Word 0 packs groups 0, 2, 4, 6 (S-boxes 1, 3, 5, 7) from the top byte down, and word 1
        // packs groups 1, 3, 5, 7. This is the layout RoundFunction expects.
        schedule[2 * round] =
            Group(subkey, 0) << 24 | Group(subkey, 2) << 16 | Group(subkey, 4) << 8 | Group(subkey, 6);
        schedule[2 * round + 1] =
            Group(subkey, 1) << 24 | Group(subkey, 3) << 16 | Group(subkey, 5) << 8 | Group(subkey, 7);
    }
    return schedule;
}

Schedule Reversed(const Schedule& schedule) noexcept {
    Schedule reversed{};
    for (std::size_t round = 0; round < 16; ++round) {
        // A round's two words move together because they are halves of one subkey.
        reversed[2 * round] = schedule[2 * (15 - round)];
        reversed[2 * round + 1] = schedule[2 * (15 - round) + 1];
    }
    return reversed;
}

void TransformBlocks(const Schedule& schedule, std::uint8_t* buffer, std::uint64_t length) noexcept {
    // Rounds up without computing length + 7, which could wrap near the top of the range. Zero is
    // special-cased because length - 1 would wrap. For example, length 8 gives 1 block and length
    // 9 gives 2.
    const std::uint64_t blocks = length == 0 ? 0 : (length - 1) / 8 + 1;
    for (std::uint64_t i = 0; i < blocks; ++i) TransformBlock(schedule, buffer + 8 * i);
}

}  // namespace qbx::des
