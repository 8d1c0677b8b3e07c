/*
 * Enciphers 16-byte blocks with AES-128. The S-box is computed at compile time from GF(2^8)
 * arithmetic, the constructor expands the key into the 11 round keys of roundKeys_, and
 * EncryptBlock applies those keys to a block in place. All round steps share one column-major
 * state layout.
 */
#include "Aes128.h"

namespace qbx::cipher {
namespace {

// Multiplies by 2 in GF(2^8): when the top bit shifts out, XOR with 0x1B reduces the result, so
// 0x80 becomes 0x1B.
constexpr std::uint8_t Times2(std::uint8_t x) noexcept {
    return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00));
}

constexpr std::uint8_t Multiply(std::uint8_t a, std::uint8_t b) noexcept {
    std::uint8_t product = 0;
    // Shift-and-add: each set bit k of b adds a times 2^k, so Multiply(3, 3) = 3 XOR 6 = 5.
    for (; b != 0; b >>= 1, a = Times2(a)) {
        if (b & 1) product ^= a;
    }
    return product;
}

constexpr std::uint8_t RotateLeft8(std::uint8_t x, int n) noexcept {
    return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

// The S-box from its definition: multiplicative inverse in GF(2^8), then the affine map.
constexpr std::array<std::uint8_t, 256> MakeSBox() noexcept {
    std::array<std::uint8_t, 256> box{};
    for (int x = 0; x < 256; ++x) {
        std::uint8_t inverse = 0;
        // A brute-force inverse: the y whose product with x is 1. x = 0 has no inverse and keeps
        // 0, so SBox[0] is the constant 0x63 alone.
        for (int y = 1; y < 256 && x != 0; ++y) {
            if (Multiply(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)) == 1) {
                inverse = static_cast<std::uint8_t>(y);
                break;
            }
        }
        box[static_cast<std::size_t>(x)] =
            static_cast<std::uint8_t>(inverse ^ RotateLeft8(inverse, 1) ^ RotateLeft8(inverse, 2) ^
                                      RotateLeft8(inverse, 3) ^ RotateLeft8(inverse, 4) ^ 0x63);
    }
    return box;
}

constexpr std::array<std::uint8_t, 256> SBox = MakeSBox();
static_assert(SBox[0x00] == 0x63 && SBox[0x53] == 0xED && SBox[0xFF] == 0x16);

void SubBytes(std::uint8_t* state) noexcept {
    for (int i = 0; i < 16; ++i) state[i] = SBox[state[i]];
}

// State is column-major: byte (row r, column c) at 4c + r.
void ShiftRows(std::uint8_t* state) noexcept {
    for (int row = 1; row < 4; ++row) {
        std::uint8_t shifted[4];
        // Row r rotates left by r: new column c takes old column (c + r) % 4, so in row 1 column 0
        // gets old column 1.
        for (int column = 0; column < 4; ++column) shifted[column] = state[4 * ((column + row) % 4) + row];
        for (int column = 0; column < 4; ++column) state[4 * column + row] = shifted[column];
    }
}

void MixColumns(std::uint8_t* state) noexcept {
    for (int column = 0; column < 4; ++column) {
        std::uint8_t* s = state + 4 * column;
        const std::uint8_t a0 = s[0], a1 = s[1], a2 = s[2], a3 = s[3];
        // The fixed matrix rows 2 3 1 1 and their rotations, with 3a written as Times2(a) ^ a.
        s[0] = static_cast<std::uint8_t>(Times2(a0) ^ Times2(a1) ^ a1 ^ a2 ^ a3);
        s[1] = static_cast<std::uint8_t>(a0 ^ Times2(a1) ^ Times2(a2) ^ a2 ^ a3);
        s[2] = static_cast<std::uint8_t>(a0 ^ a1 ^ Times2(a2) ^ Times2(a3) ^ a3);
        s[3] = static_cast<std::uint8_t>(Times2(a0) ^ a0 ^ a1 ^ a2 ^ Times2(a3));
    }
}

void AddRoundKey(std::uint8_t* state, const std::uint8_t* roundKey) noexcept {
    for (int i = 0; i < 16; ++i) state[i] ^= roundKey[i];
}

}  // namespace

Aes128::Aes128(const Block& key) noexcept {
    for (std::size_t i = 0; i < 16; ++i) roundKeys_[i] = key[i];
    std::uint8_t roundConstant = 0x01;
    // Builds 44 four-byte words. Each word is the word 16 bytes back XOR the previous word. At
    // every fourth word, that previous word is first rotated, substituted and given the round
    // constant, which runs 01, 02, ... 80, 1B, 36.
    for (std::size_t i = 16; i < roundKeys_.size(); i += 4) {
        std::uint8_t word[4] = {roundKeys_[i - 4], roundKeys_[i - 3], roundKeys_[i - 2], roundKeys_[i - 1]};
        if (i % 16 == 0) {
            const std::uint8_t first = word[0];
            word[0] = static_cast<std::uint8_t>(SBox[word[1]] ^ roundConstant);
            word[1] = SBox[word[2]];
            word[2] = SBox[word[3]];
            word[3] = SBox[first];
            roundConstant = Times2(roundConstant);
        }
        for (std::size_t j = 0; j < 4; ++j)
            roundKeys_[i + j] = static_cast<std::uint8_t>(roundKeys_[i + j - 16] ^ word[j]);
    }
}

void Aes128::EncryptBlock(std::uint8_t* block) const noexcept {
    AddRoundKey(block, roundKeys_.data());
    for (int round = 1; round <= 10; ++round) {
        SubBytes(block);
        ShiftRows(block);
        // The tenth round skips MixColumns. Round key r starts at byte 16r, so the last one starts
        // at 160 and ends at 176.
        if (round != 10) MixColumns(block);
        AddRoundKey(block, roundKeys_.data() + 16 * round);
    }
}

}  // namespace qbx::cipher
