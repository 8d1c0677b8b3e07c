/*
 * Checks DesEncryptString and DesDecryptString in three ways: against OpenSSL's DES-ECB on inputs
 * padded or cut the same way, against the filter's DataCipher on one random buffer, and across
 * threads. The cases pin down the padding, the dropped tail and which key bytes count.
 */
#include "console/cipher/DesString.h"
#include "driver/cipher/DataCipher.h"
#include "testing/OpenSslReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

namespace qbx::cipher {
namespace {

std::string Reference(std::string data, const std::string& keyText, bool encrypt) {
    std::array<std::uint8_t, 8> key{};
    std::copy_n(keyText.begin(), std::min<std::size_t>(keyText.size(), 8), key.begin());
    // Enciphering pads up to whole blocks and deciphering cuts down to them, as DesString does, so
    // OpenSSL sees the same bytes.
    data.resize(encrypt ? (data.size() + 7) / 8 * 8 : data.size() / 8 * 8, '\0');
    const auto out = testing::OpenSslDesEcb(
        key, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), encrypt);
    return std::string(out.begin(), out.end());
}

struct SizeCase {
    std::size_t in;
    std::size_t encrypted;
    std::size_t decrypted;
};

class DesStringSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(DesStringSizes, PadOnEncipherAndDropTailOnDecipher) {
    const SizeCase& c = GetParam();
    const std::string data(c.in, 'd');
    const std::string key = "0123456789ABCDEF";
    const std::string enciphered = DesEncryptString(data, key);
    EXPECT_EQ(enciphered.size(), c.encrypted);
    EXPECT_EQ(enciphered, Reference(data, key, true));
    // The plain data is deciphered as if it were cipher text; only its size and agreement with the
    // reference matter here.
    const std::string deciphered = DesDecryptString(data, key);
    EXPECT_EQ(deciphered.size(), c.decrypted);
    EXPECT_EQ(deciphered, Reference(data, key, false));
}

// Each case lists input, enciphered and deciphered sizes. 1 byte gives one padded block but no
// whole block to decipher, while 9 and 15 give 16 and 8.
INSTANTIATE_TEST_SUITE_P(Sizes, DesStringSizes,
                         ::testing::Values(SizeCase{0, 0, 0}, SizeCase{1, 8, 0}, SizeCase{8, 8, 8}, SizeCase{9, 16, 8},
                                           SizeCase{15, 16, 8}, SizeCase{8192, 8192, 8192}));

TEST(DesString, RoundTripKeepsPaddingAndNulBytes) {
    const std::string data("a\0b", 3);
    // The three bytes come back followed by the five NUL bytes of padding.
    EXPECT_EQ(DesDecryptString(DesEncryptString(data, "key"), "key"), std::string("a\0b\0\0\0\0\0", 8));
}

struct KeyCase {
    std::string key;
    std::string equivalent;
};

class DesStringKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(DesStringKeys, OnlyTheFirstEightBytesPaddedWithNulAreTheKey) {
    const std::string data(64, 'x');
    EXPECT_EQ(DesEncryptString(data, GetParam().key), DesEncryptString(data, GetParam().equivalent));
    EXPECT_EQ(DesEncryptString(data, GetParam().key), Reference(data, GetParam().key, true));
}

INSTANTIATE_TEST_SUITE_P(Keys, DesStringKeys,
                         ::testing::Values(KeyCase{"0123456789ABCDEF", "01234567"},
                                           KeyCase{"abc", std::string("abc\0\0\0\0\0", 8)},
                                           KeyCase{"", std::string(8, '\0')},
                                           KeyCase{"13579;=?", "02468:<>"}));  // parity bits only differ

// Files enciphered offline and by the filter must be the same bytes.
TEST(DesString, AgreesWithTheFiltersDataCipher) {
    const std::string key = "5E1A0C3B9D7F2468";
    DataCipher cipher;
    DataCipher::KeyBytes area{};
    // DesEncryptString keys on the first 8 bytes of the text only, so the equality expects the
    // filter to key on the same 8 bytes of its area.
    std::copy(key.begin(), key.end(), area.begin());
    cipher.PlugKey(area);

    // 8192 is a multiple of 8, so neither side pads.
    std::string header(8192, '\0');
    std::mt19937 random(3);
    for (auto& c : header) c = static_cast<char>(random());
    std::string filtered = header;
    cipher.EncryptBuffer(reinterpret_cast<std::uint8_t*>(filtered.data()), filtered.size());
    EXPECT_EQ(DesEncryptString(header, key), filtered);
    EXPECT_EQ(DesDecryptString(filtered, key), header);
}

TEST(DesString, CallsOnManyThreadsDoNotDisturbEachOther) {
    const std::string data(8192, 'z');
    const std::string expectedA = DesEncryptString(data, "keyA");
    const std::string expectedB = DesEncryptString(data, "keyB");
    // Each thread counts in its own slot, and the expected results come from the main thread
    // before any thread starts.
    int failures[4] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const char* key = t % 2 ? "keyA" : "keyB";
            const std::string& expected = t % 2 ? expectedA : expectedB;
            for (int i = 0; i < 50; ++i) failures[t] += DesEncryptString(data, key) != expected;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures[0] + failures[1] + failures[2] + failures[3], 0);
}

}  // namespace
}  // namespace qbx::cipher
