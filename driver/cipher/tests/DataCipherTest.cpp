/*
 * Checks DataCipher against OpenSSL's DES-ECB on the first eight bytes of the key area. It covers
 * lengths that end mid-block and every length to 8192 + 520 both ways. It also covers Clear, the
 * all-zero key before any plug, and that only the upper seven bits of key bytes 0..7 count. The
 * last tests cover block independence, replacing a key and separate keys per instance.
 */
#include "driver/cipher/DataCipher.h"
#include "testing/OpenSslReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace qbx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes count up from 7 and wrap after 255, so neighbouring blocks differ.
Bytes Pattern(std::size_t size) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{7});
    return bytes;
}

// Mirrors BuildKeySchedules: only bytes 0..7 of the key area form the DES key.
Bytes OpenSslEncrypt(const DataCipher::KeyBytes& keyArea, const Bytes& data) {
    const std::array<std::uint8_t, 8> key{keyArea[0], keyArea[1], keyArea[2], keyArea[3],
                                          keyArea[4], keyArea[5], keyArea[6], keyArea[7]};
    return testing::OpenSslDesEcb(key, data, true);
}

// Bytes 8..15 are ASCII digits, which the cipher never reads.
const DataCipher::KeyBytes Key{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, '0', '1', '2', '3', '4', '5', '6', '7'};

// ceil(length / 8) blocks: bytes beyond the last touched block never change.
struct LengthCase {
    // The length handed to EncryptBuffer.
    std::uint64_t length;
    // The bytes expected to change, ceil(length / 8) * 8.
    std::size_t transformed;
};

class DataCipherLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(DataCipherLength, TransformsWholeBlocksCoveringTheLength) {
    DataCipher cipher;
    cipher.PlugKey(Key);
    const Bytes original = Pattern(8192 + 16);
    Bytes buffer = original;
    cipher.EncryptBuffer(buffer.data(), GetParam().length);

    const std::size_t n = GetParam().transformed;
    // For n 0 the expected range is empty, so the case checks only that nothing changed.
    const Bytes expected = OpenSslEncrypt(Key, Bytes(original.begin(), original.begin() + static_cast<long>(n)));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    EXPECT_TRUE(
        std::equal(buffer.begin() + static_cast<long>(n), buffer.end(), original.begin() + static_cast<long>(n)));
}

// The cases sit on both sides of a block edge (7, 8, 9) and of the 8192-byte size.
INSTANTIATE_TEST_SUITE_P(Lengths, DataCipherLength,
                         ::testing::Values(LengthCase{0, 0}, LengthCase{1, 8}, LengthCase{7, 8}, LengthCase{8, 8},
                                           LengthCase{9, 16}, LengthCase{4096, 4096}, LengthCase{8191, 8192},
                                           LengthCase{8192, 8192}));

// The buffer routine switches between the table-driven and the bitsliced cipher by length: every
// length up to a header and beyond gives OpenSSL's bytes and leaves the bytes past the last block.
TEST(DataCipher, EveryLengthMatchesOpenSslBothWays) {
    // 520 bytes is 65 blocks past 8192, so many lengths on both sides of a full buffer are
    // covered.
    constexpr std::size_t Longest = 8192 + 520;
    DataCipher cipher;
    cipher.PlugKey(Key);
    const Bytes original = Pattern(Longest + 8);
    const Bytes enciphered = OpenSslEncrypt(Key, Bytes(original.begin(), original.begin() + Longest));
    for (std::size_t length = 0; length <= Longest; ++length) {
        const auto touched = static_cast<long>((length + 7) / 8 * 8);
        Bytes buffer = original;
        cipher.EncryptBuffer(buffer.data(), length);
        ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + touched, enciphered.begin())) << "length " << length;
        ASSERT_TRUE(std::equal(buffer.begin() + touched, buffer.end(), original.begin() + touched))
            << "length " << length;
        cipher.DecryptBuffer(buffer.data(), length);
        // Decryption must restore the whole buffer, including the bytes it never touched.
        ASSERT_EQ(buffer, original) << "length " << length;
    }
}

TEST(DataCipher, ClearForgetsTheKey) {
    DataCipher cipher;
    cipher.PlugKey(Key);
    cipher.Clear();
    EXPECT_EQ(cipher.KeyArea(), DataCipher::KeyBytes{});
    // One block and a full 8192-byte buffer, so both a short and a long buffer are checked after
    // Clear.
    for (std::size_t size : {std::size_t{8}, std::size_t{8192}}) {
        const Bytes plain = Pattern(size);
        Bytes buffer = plain;
        cipher.EncryptBuffer(buffer.data(), buffer.size());
        EXPECT_EQ(buffer, OpenSslEncrypt({}, plain)) << size;
        // Shows that Clear really changed the key in force, not just the key area.
        EXPECT_NE(buffer, OpenSslEncrypt(Key, plain)) << size;
        cipher.DecryptBuffer(buffer.data(), buffer.size());
        EXPECT_EQ(buffer, plain) << size;
    }
    // A key plugged after Clear is in force again.
    cipher.PlugKey(Key);
    Bytes buffer = Pattern(8192);
    cipher.EncryptBuffer(buffer.data(), buffer.size());
    EXPECT_EQ(buffer, OpenSslEncrypt(Key, Pattern(8192)));
}

TEST(DataCipher, BeforeAnyKeyActsAsTheAllZeroKey) {
    DataCipher cipher;
    EXPECT_EQ(cipher.KeyArea(), DataCipher::KeyBytes{});
    Bytes buffer = Pattern(64);
    const Bytes expected = OpenSslEncrypt({}, buffer);
    cipher.EncryptBuffer(buffer.data(), buffer.size());
    EXPECT_EQ(buffer, expected);
}

TEST(DataCipher, DecryptRestoresEncryptAndTheReverse) {
    DataCipher cipher;
    cipher.PlugKey(Key);
    const Bytes original = Pattern(8192);
    Bytes buffer = original;
    cipher.EncryptBuffer(buffer.data(), buffer.size());
    EXPECT_NE(buffer, original);
    cipher.DecryptBuffer(buffer.data(), buffer.size());
    EXPECT_EQ(buffer, original);
    // Decrypting first and then encrypting also restores the data, since DES is a permutation of
    // blocks.
    cipher.DecryptBuffer(buffer.data(), buffer.size());
    cipher.EncryptBuffer(buffer.data(), buffer.size());
    EXPECT_EQ(buffer, original);
}

// Only bytes 0..7 of the key area are the key, and only their upper seven bits.
TEST(DataCipher, ResultDependsOnlyOnTheKeyBits) {
    DataCipher reference;
    reference.PlugKey(Key);
    DataCipher::KeyBytes variant = Key;
    // Flipping bit 0 of each key byte changes only the parity bits. Complementing bytes 8..15
    // changes only the unused bytes.
    for (std::size_t i = 0; i < 8; ++i) variant[i] ^= 1;
    for (std::size_t i = 8; i < 16; ++i) variant[i] = static_cast<std::uint8_t>(~variant[i]);
    DataCipher other;
    other.PlugKey(variant);

    Bytes a = Pattern(256);
    Bytes b = a;
    reference.EncryptBuffer(a.data(), a.size());
    other.EncryptBuffer(b.data(), b.size());
    EXPECT_EQ(a, b);
    // The key area keeps every plugged byte, including the ones the cipher ignores.
    EXPECT_EQ(other.KeyArea(), variant);
}

TEST(DataCipher, BlocksAreIndependent) {
    DataCipher cipher;
    cipher.PlugKey(Key);
    Bytes whole = Pattern(16);
    Bytes halves = whole;
    // In ECB, one 16-byte call must equal two separate 8-byte calls.
    cipher.EncryptBuffer(whole.data(), 16);
    cipher.EncryptBuffer(halves.data(), 8);
    cipher.EncryptBuffer(halves.data() + 8, 8);
    EXPECT_EQ(whole, halves);
}

TEST(DataCipher, ANewKeyReplacesTheOld) {
    DataCipher cipher;
    cipher.PlugKey(Key);
    DataCipher::KeyBytes second{};
    second.fill(0x5A);
    cipher.PlugKey(second);
    Bytes buffer = Pattern(32);
    const Bytes expected = OpenSslEncrypt(second, buffer);
    cipher.EncryptBuffer(buffer.data(), buffer.size());
    EXPECT_EQ(buffer, expected);
}

TEST(DataCipher, DriversKeepTheirOwnKeys) {
    DataCipher first;
    DataCipher second;
    first.PlugKey(Key);
    Bytes a = Pattern(8);
    Bytes b = a;
    first.EncryptBuffer(a.data(), 8);
    // second was never plugged, so it still uses the all-zero key: keys are not shared between
    // instances.
    second.EncryptBuffer(b.data(), 8);
    EXPECT_EQ(a, OpenSslEncrypt(Key, Pattern(8)));
    EXPECT_EQ(b, OpenSslEncrypt({}, Pattern(8)));
}

}  // namespace
}  // namespace qbx
