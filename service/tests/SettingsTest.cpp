/*
 * Tests the settings file as ServiceSettings and PasswordStore read and write it: integer entries
 * with defaults, the key texts, passwords stored as Argon2id hashes, the one-time replacement of
 * the older HexChain-encoded value, the file's 0600 mode, and ConstantTimeEqual. Each test gets a
 * fresh temporary folder from the Settings fixture, with the settings path derived from it. Tests
 * write raw content with Write and read it back through the service functions or with
 * platform::ReadProfileString. Several password tests assert the stored value between calls,
 * because the result depends on call order.
 */
#include "CaseName.h"
#include "TempFolder.h"

#include "console/cipher/HexChain.h"
#include "platform/Profile.h"
#include "service/PasswordStore.h"
#include "service/ServiceSettings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace qbx::service::test {
namespace {

// Members are initialised in declaration order. The folder therefore exists before settings_ is
// derived from it, and keys_ is read before any test writes the file, so keys_ always holds the
// defaults.
class Settings : public ::testing::Test {
protected:
    TempFolder folder_;
    const std::filesystem::path settings_ = SettingsPath(folder_.Path());
    const KeyTexts keys_ = ReadKeyTexts(settings_);

    // Replaces the whole file; binary mode keeps the CR LF pairs of some cases exactly as written.
    void Write(const std::string& content) { std::ofstream(settings_, std::ios::binary) << content; }
};

struct EntryCase {
    const char* name;
    std::string content;
    std::int32_t port;
    bool locked;
};

class SettingsEntries : public Settings, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(SettingsEntries, ReadAsIntegersWithDefaults) {
    Write(GetParam().content);
    EXPECT_EQ(ReadPort(settings_), GetParam().port);
    EXPECT_EQ(ReadLocked(settings_), GetParam().locked);
}

// Sections and keys match without regard to case, and blanks around = are dropped (LockOne). $1E63
// is 7779, so a $ hex value is read. 0x1E62 is 7778, equal to the default, so that case holds
// whether or not 0x is read. Text values fall back to the defaults, and any nonzero Lock, even -1,
// locks.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsEntries,
                         ::testing::Values(EntryCase{"NoFile", "", 7778, false},
                                           EntryCase{"Plain", "[Conn]\nPort=8080\n[Ctrl]\nLock=0\n", 8080, false},
                                           EntryCase{"HexZeroX", "[Conn]\nPort=0x1E62\n", 7778, false},
                                           EntryCase{"HexDollar", "[conn]\nport=$1E63\n", 7779, false},
                                           EntryCase{"Letters", "[Conn]\nPort=http\n[Ctrl]\nLock=yes\n", 7778, false},
                                           EntryCase{"LockTwo", "[Ctrl]\nLock=2\n", 7778, true},
                                           EntryCase{"LockOne", "[CTRL]\r\nLOCK = 1\r\n", 7778, true},
                                           EntryCase{"LockNegative", "[Ctrl]\nLock=-1\n", 7778, true}),
                         CaseName());

// Only the keys given in [Keys] change; DefaultChainKey is absent there and keeps its default.
TEST_F(Settings, KeyTextsDefaultToTheInstallationValuesAndFollowTheKeysSection) {
    EXPECT_EQ(keys_.commandKey, "qptkm");
    EXPECT_EQ(keys_.defaultChainKey, "Kelmarth");
    EXPECT_EQ(keys_.derivationKey, "hult-sorb");
    Write("[Keys]\nCommandKey=other\nDerivationKey=derive\n");
    const KeyTexts changed = ReadKeyTexts(settings_);
    EXPECT_EQ(changed.commandKey, "other");
    EXPECT_EQ(changed.defaultChainKey, "Kelmarth");
    EXPECT_EQ(changed.derivationKey, "derive");
}

std::string StoredValue(const std::filesystem::path& settings) {
    return platform::ReadProfileString(settings, "Ctrl", "Password", "");
}

// The older form could be decoded by anyone who read the file; the hash yields nothing.
TEST_F(Settings, APasswordIsStoredAsAnArgon2idHashThatTheOlderDecodingCannotRead) {
    // 100 characters, so any plain text leaked into the file would show as a run of x.
    const std::string password(100, 'x');
    ASSERT_TRUE(SetUserPassword(settings_, password));
    const std::string stored = StoredValue(settings_);
    // The prefix pins the algorithm and its cost: m=65536 KiB of memory, two passes, one lane.
    EXPECT_TRUE(stored.starts_with("$argon2id$v=19$m=65536,t=2,p=1$")) << stored;
    EXPECT_THROW(cipher::HexChainDecode(stored, "qptkm"), cipher::ConvertError);
    std::ifstream in(settings_, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).find("xxxx"), std::string::npos);
    EXPECT_TRUE(CheckUserPassword(settings_, keys_, password));
    EXPECT_FALSE(CheckUserPassword(settings_, keys_, password + "x"));
}

TEST_F(Settings, TheSamePasswordStoredTwiceGivesDifferentHashesThatBothVerify) {
    std::set<std::string> stored;
    // Each pass overwrites the stored value and checks it at once, so each of the three values
    // verifies while it is current.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(SetUserPassword(settings_, "same"));
        EXPECT_TRUE(CheckUserPassword(settings_, keys_, "same"));
        stored.insert(StoredValue(settings_));
    }
    // Three distinct values for one password show that each store adds something random to the
    // hash.
    EXPECT_EQ(stored.size(), 3u);
}

TEST_F(Settings, TheEmptyPasswordIsNeverStoredAndNeverMatches) {
    ASSERT_TRUE(SetUserPassword(settings_, "first"));
    const std::string before = StoredValue(settings_);
    // Refusing the empty password leaves the earlier hash in place rather than clearing it.
    EXPECT_FALSE(SetUserPassword(settings_, ""));
    EXPECT_EQ(StoredValue(settings_), before);
    EXPECT_FALSE(CheckUserPassword(settings_, keys_, ""));
}

// A value of the older form, as an older installation or console wrote it, is accepted once and
// then replaced by the hash; a wrong password leaves it as it was.
TEST_F(Settings, AnOlderValueIsAcceptedOnceAndReplacedByTheHash) {
    // An older value: the full text root::Pa55 encoded under the default command key.
    const std::string older = cipher::HexChainEncode("root::Pa55", "qptkm");
    Write("[Ctrl]\nPassword=" + older + "\n");
    EXPECT_EQ(cipher::HexChainDecode(StoredValue(settings_), "qptkm"), "root::Pa55") << "anyone could read it";
    // Wrong case, a shorter or longer text, and the full stored text all fail, because only the
    // part after the first six characters is compared.
    for (const char* wrong : {"pa55", "Pa5", "Pa555", "root::Pa55"})
        EXPECT_FALSE(CheckUserPassword(settings_, keys_, wrong));
    // Failed checks leave the older value untouched; only a match replaces it.
    EXPECT_EQ(StoredValue(settings_), older);
    EXPECT_TRUE(CheckUserPassword(settings_, keys_, "Pa55"));  // the first six characters are not checked
    // The first match rewrote the entry as a hash, and the same password still verifies against
    // it.
    EXPECT_TRUE(StoredValue(settings_).starts_with("$argon2id$"));
    EXPECT_TRUE(CheckUserPassword(settings_, keys_, "Pa55"));
}

class OlderValue : public Settings, public ::testing::WithParamInterface<std::pair<const char*, std::string>> {};

// PrefixOnly decodes to exactly six characters, which leaves an empty remainder; that must still
// not match the empty password. ShortText decodes to fewer than six.
TEST_P(OlderValue, ThatDecodesShortOrNotAtAllMatchesNothingNotEvenTheEmptyPassword) {
    Write("[Ctrl]\nPassword=" + GetParam().second + "\n");
    for (const char* password : {"", "admin|", "x", "adm"}) EXPECT_FALSE(CheckUserPassword(settings_, keys_, password));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OlderValue,
    ::testing::Values(std::pair<const char*, std::string>{"Empty", ""},
                      std::pair<const char*, std::string>{"TwoDigits", "A5"},
                      std::pair<const char*, std::string>{"NotHex", "A5ZZ10"},
                      std::pair<const char*, std::string>{"ShortText", cipher::HexChainEncode("adm", "qptkm")},
                      std::pair<const char*, std::string>{"PrefixOnly", cipher::HexChainEncode("admin|", "qptkm")},
                      std::pair<const char*, std::string>{"DamagedHash", "$argon2id$v=19$m=65536"}),
    [](const auto& test) { return std::string(test.param.first); });

TEST_F(Settings, AnOlderValueNeedsTheCommandKeyItWasWrittenUnderButTheHashDoesNot) {
    // Order matters here. The wrong-key check comes first, while the older value is still stored.
    // The match under keys_ then replaces the value with a hash, after which the command key no
    // longer plays a part.
    Write("[Ctrl]\nPassword=" + cipher::HexChainEncode("admin|pw", "qptkm") + "\n");
    KeyTexts other = keys_;
    other.commandKey = "other";
    EXPECT_FALSE(CheckUserPassword(settings_, other, "pw"));
    EXPECT_TRUE(CheckUserPassword(settings_, keys_, "pw"));
    EXPECT_TRUE(CheckUserPassword(settings_, other, "pw"));
}

// The settings file holds the password's hash: made 0600, and repaired to 0600 at start.
TEST_F(Settings, AFileMadeByAWriteIsPrivateAndAReadableOneIsRepaired) {
    WriteSetting(settings_, "Conn", "Port", "1");
    EXPECT_EQ(std::filesystem::status(settings_).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ostringstream report;
    // The file is already 0600, so repair reports nothing. report keeps accumulating, which is why
    // the later expectation holds just one line.
    RepairSettingsMode(settings_, report);
    EXPECT_EQ(report.str(), "");
    std::filesystem::permissions(settings_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                std::filesystem::perms::group_read |
                                                std::filesystem::perms::others_read);
    RepairSettingsMode(settings_, report);
    EXPECT_EQ(report.str(),
              "QBX_S: " + settings_.string() + " had mode 0644; it is now 0600, readable by its owner only\n");
    EXPECT_EQ(std::filesystem::status(settings_).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A later write keeps the repaired mode instead of widening it.
    WriteSetting(settings_, "Conn", "Port", "2");
    EXPECT_EQ(std::filesystem::status(settings_).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

struct EqualCase {
    const char* name;
    std::string a;
    std::string b;
    bool equal;
};

class ConstantTime : public ::testing::TestWithParam<EqualCase> {};

// Both argument orders are checked, so the result cannot depend on which string is the longer.
TEST_P(ConstantTime, ComparesEveryByteAndTheLength) {
    EXPECT_EQ(ConstantTimeEqual(GetParam().a, GetParam().b), GetParam().equal);
    EXPECT_EQ(ConstantTimeEqual(GetParam().b, GetParam().a), GetParam().equal);
}

// TrailingNul builds a three-byte string with an embedded NUL, so it differs from ab only in
// length.
INSTANTIATE_TEST_SUITE_P(Cases, ConstantTime,
                         ::testing::Values(EqualCase{"BothEmpty", "", "", true}, EqualCase{"Same", "abc", "abc", true},
                                           EqualCase{"LastByte", "abc", "abd", false},
                                           EqualCase{"FirstByte", "xbc", "abc", false},
                                           EqualCase{"Prefix", "ab", "abc", false},
                                           EqualCase{"TrailingNul", std::string("ab\0", 3), "ab", false},
                                           EqualCase{"HighBit", "\x80", "\x00", false}),
                         CaseName());

}  // namespace
}  // namespace qbx::service::test
