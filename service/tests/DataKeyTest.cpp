// The data key against AES-128 from OpenSSL.

#include "CaseName.h"

#include "console/cipher/KeyTexts.h"
#include "service/DataKey.h"
#include "testing/OpenSslReference.h"
#include "testing/VectorFile.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qbx::service::test {
namespace {

// AesTextToHex rebuilt on OpenSSL: the little-endian length, then the zero-padded text enciphered
// block by block, all as upper-case hex; then the secondary text; the last 16 characters.
std::string ReferenceDataKey(const std::string& primary, const std::string& secondary, std::string_view aesKeyText) {
    // The key text is cut or zero-padded to 16 bytes; a 9-character text gives its 9 bytes
    // followed by 7 zeros.
    std::array<std::uint8_t, 16> key{};
    std::copy_n(aesKeyText.begin(), std::min<std::size_t>(aesKeyText.size(), 16), key.begin());
    qbx::testing::Bytes padded(primary.begin(), primary.end());
    // Rounds up to whole blocks: 17 bytes become 32, and an empty text stays empty, so nothing is
    // enciphered.
    padded.resize((padded.size() + 15) / 16 * 16, 0);
    const qbx::testing::Bytes enciphered = qbx::testing::OpenSslAes128Ecb(key, padded);
    const auto length = static_cast<std::uint32_t>(primary.size());
    qbx::testing::Bytes buffer(4 + enciphered.size());
    // Length little-endian in 4 bytes: 17 gives 11 00 00 00, which is "11000000" in hex.
    for (std::size_t i = 0; i < 4; ++i) buffer[i] = static_cast<std::uint8_t>(length >> (8 * i));
    std::copy(enciphered.begin(), enciphered.end(), buffer.begin() + 4);
    const std::string joined = qbx::testing::ToHex(buffer) + secondary;
    // The hex part is 8 digits plus 32 per block. The last 16 characters are kept, or everything
    // when shorter: an empty primary with "abc" gives "00000000abc".
    return joined.size() <= 16 ? joined : joined.substr(joined.size() - 16);
}

struct DerivationCase {
    const char* name;
    std::string primary;
    std::string secondary;
};

class DeriveDataKeyAgainstOpenSsl : public ::testing::TestWithParam<DerivationCase> {};

TEST_P(DeriveDataKeyAgainstOpenSsl, AgreesWithAReferenceBuiltOnOpenSsl) {
    const DerivationCase& c = GetParam();
    const std::string expected = ReferenceDataKey(c.primary, c.secondary, cipher::DerivationKey);
    EXPECT_EQ(DeriveDataKey(c.primary, c.secondary, cipher::DerivationKey), expected);
    // Every case here reaches 16: a non-empty primary gives at least 40 hex digits, and
    // EmptyPrimary gives 8 plus 10.
    EXPECT_EQ(expected.size(), 16u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeriveDataKeyAgainstOpenSsl,
                         ::testing::Values(DerivationCase{"NoSecondary", "primary key text", ""},
                                           DerivationCase{"SecondaryOf10", "primary key text", "0123456789"},
                                           DerivationCase{"SecondaryOf15", std::string(40, 'p'), "abcdefghijklmno"},
                                           DerivationCase{"PrimaryOf40", std::string(40, '\xA5'), "xyz"},
                                           DerivationCase{"PrimaryOf17", "seventeen bytes!!", "12345"},
                                           DerivationCase{"EmptyPrimary", "", "0123456789"},
                                           DerivationCase{"BinaryPrimary", std::string("\x00\x01\xFF\x80", 4), "\x7F"}),
                         CaseName());

TEST(DeriveDataKey, ASecondaryTextOf20GivesItsCharacters5To20) {
    // A secondary text of 16 or more fills the last 16 characters alone, so the primary text has
    // no effect.
    EXPECT_EQ(DeriveDataKey("anything", "ABCDEFGHIJKLMNOPQRST", cipher::DerivationKey), "EFGHIJKLMNOPQRST");
    EXPECT_EQ(DeriveDataKey("", "0123456789abcdef", cipher::DerivationKey), "0123456789abcdef");
}

TEST(DeriveDataKey, ASecondaryTextOf10FollowsTheLast6HexDigitsOfTheAesResult) {
    const std::string key(DeriveDataKey("primary", "0123456789", cipher::DerivationKey).View());
    const std::string reference = ReferenceDataKey("primary", "", cipher::DerivationKey);
    // The reference for "primary" alone is the last 16 of 40 digits; substr(10) keeps its last 6,
    // which precede the 10 secondary characters.
    EXPECT_EQ(key, reference.substr(10) + "0123456789");
}

TEST(DeriveDataKey, IsShortOnlyWhenTheWholeTextIsShort) {
    // An empty primary text gives the 8 digits of its length and nothing else.
    EXPECT_EQ(DeriveDataKey("", "", cipher::DerivationKey), "00000000");
    EXPECT_EQ(DeriveDataKey("", "abc", cipher::DerivationKey), "00000000abc");
}

TEST(DeriveDataKey, UsesTheDerivationKeyInForce) {
    // Different derivation keys must give different results, and the second key must still match
    // the reference.
    EXPECT_FALSE(DeriveDataKey("primary", "", "hult-sorb") == DeriveDataKey("primary", "", "other-key"));
    EXPECT_EQ(DeriveDataKey("primary", "", "other-key"), ReferenceDataKey("primary", "", "other-key"));
}

}  // namespace
}  // namespace qbx::service::test
