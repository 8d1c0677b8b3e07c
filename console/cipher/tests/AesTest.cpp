/*
 * Checks Aes128 against the records of a vector file and AesTextToHex against a reference built
 * from OpenSSL's AES-128-ECB, over fixed and random inputs. BytesToHex is checked on a few bytes.
 */
#include "console/cipher/Aes128.h"
#include "console/cipher/AesTextToHex.h"
#include "console/cipher/HexText.h"
#include "testing/OpenSslReference.h"
#include "testing/VectorFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace qbx::cipher {
namespace {

TEST(Aes128, ReproducesPublishedVectors) {
    const auto records = testing::ReadVectorFile("aes128_vectors.txt");
    // A missing or short vector file fails here instead of passing through an empty loop.
    ASSERT_EQ(records.size(), 6u);
    for (const auto& record : records) {
        Aes128::Block key{};
        // Takes exactly 16 bytes of Key, so each record must carry a full key.
        std::copy_n(record.at("Key").begin(), 16, key.begin());
        testing::Bytes block = record.at("In");
        Aes128(key).EncryptBlock(block.data());
        EXPECT_EQ(testing::ToHex(block), testing::ToHex(record.at("Out")));
    }
}

// The expected text built independently: length prefix, then OpenSSL's AES-128-ECB of the
// zero-padded text under the zero-padded key.
std::string Reference(const std::string& text, const std::string& keyText) {
    std::array<std::uint8_t, 16> key{};
    std::copy_n(keyText.begin(), std::min<std::size_t>(keyText.size(), 16), key.begin());
    testing::Bytes padded(text.begin(), text.end());
    padded.resize((text.size() + 15) / 16 * 16, 0);
    testing::Bytes out;
    // The prefix is written independently of AesTextToHex's own cast, lowest byte first.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(text.size() >> shift));
    const testing::Bytes enciphered = testing::OpenSslAes128Ecb(key, padded);
    out.insert(out.end(), enciphered.begin(), enciphered.end());
    return testing::ToHex(out);
}

struct TextCase {
    std::string text;
    std::string key;
    std::size_t digits;
};

class AesText : public ::testing::TestWithParam<TextCase> {};

TEST_P(AesText, MatchesOpenSsl) {
    const TextCase& c = GetParam();
    const std::string hex = AesTextToHex(c.text, c.key);
    EXPECT_EQ(hex.size(), c.digits);
    EXPECT_EQ(hex, Reference(c.text, c.key));
}

// Digits are 8 plus 32 per block: 0 bytes give 8, 1 and 16 give 40, 17 give 72, and 40 give three
// blocks and 104. The NUL byte stays inside the 10-byte text, and empty and overlong keys are
// covered.
INSTANTIATE_TEST_SUITE_P(Cases, AesText,
                         ::testing::Values(TextCase{"", "hult-sorb", 8}, TextCase{"a", "hult-sorb", 40},
                                           TextCase{"0123456789abcdef", "hult-sorb", 40},
                                           TextCase{"0123456789abcdefX", "hult-sorb", 72},
                                           TextCase{std::string(40, 'P'), "hult-sorb", 104},
                                           TextCase{std::string("nul\0inside", 10), "k", 40}, TextCase{"text", "", 40},
                                           TextCase{"text", "0123456789ABCDEF-and-more", 40}));

TEST(AesText, EmptyTextIsTheLengthAlone) { EXPECT_EQ(AesTextToHex("", "hult-sorb"), "00000000"); }

TEST(AesText, LengthPrefixIsLittleEndian) {
    // 300 is 0x012C, so the prefix reads 2C 01 00 00.
    EXPECT_EQ(AesTextToHex(std::string(300, 'x'), "k").substr(0, 8), "2C010000");
}

TEST(AesText, OnlyTheFirstSixteenKeyBytesCount) {
    EXPECT_EQ(AesTextToHex("text", "0123456789ABCDEF"), AesTextToHex("text", "0123456789ABCDEF-and-more"));
    // A 15-byte key pads its 16th byte with zero, unlike the 'F' of the 16-byte key.
    EXPECT_NE(AesTextToHex("text", "0123456789ABCDE"), AesTextToHex("text", "0123456789ABCDEF"));
}

TEST(AesText, MatchesOpenSslOnRandomTexts) {
    // A fixed seed keeps failures reproducible. Texts of 0 to 69 bytes span up to five blocks, and
    // keys of 0 to 23 bytes fall both short of and beyond 16.
    std::mt19937 random(7);
    for (int i = 0; i < 100; ++i) {
        std::string text(static_cast<std::size_t>(random() % 70), '\0');
        std::string key(static_cast<std::size_t>(random() % 24), '\0');
        for (auto& c : text) c = static_cast<char>(random());
        for (auto& c : key) c = static_cast<char>(random());
        ASSERT_EQ(AesTextToHex(text, key), Reference(text, key));
    }
}

TEST(BytesToHex, WritesUpperCasePairsInOrder) {
    EXPECT_EQ(BytesToHex(std::string("\x00\x0f\xa0\xff", 4)), "000FA0FF");
    EXPECT_EQ(BytesToHex(""), "");
}

}  // namespace
}  // namespace qbx::cipher
