#include "CaseName.h"
#include "TempFolder.h"

#include "console/cipher/HexChain.h"
#include "platform/Profile.h"
#include "service/PasswordStore.h"
#include "service/ServiceSettings.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qbx::service::test {
namespace {

class Settings : public ::testing::Test {
protected:
    TempFolder folder_;
    const std::filesystem::path settings_ = SettingsPath(folder_.Path());
    const KeyTexts keys_ = ReadKeyTexts(settings_);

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

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsEntries,
    ::testing::Values(EntryCase{"NoFile", "", 7778, false},
                      EntryCase{"Plain", "[Conn]\nPort=8080\n[Ctrl]\nLock=0\n", 8080, false},
                      EntryCase{"HexZeroX", "[Conn]\nPort=0x1E62\n", 7778, false},
                      EntryCase{"HexDollar", "[conn]\nport=$1E63\n", 7779, false},
                      EntryCase{"Letters", "[Conn]\nPort=http\n[Ctrl]\nLock=yes\n", 7778, false},
                      EntryCase{"LockTwo", "[Ctrl]\nLock=2\n", 7778, true},
                      EntryCase{"LockOne", "[CTRL]\r\nLOCK = 1\r\n", 7778, true},
                      EntryCase{"LockNegative", "[Ctrl]\nLock=-1\n", 7778, true}),
    CaseName());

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

TEST_F(Settings, APasswordIsStoredAsTheChainCodeOfAdminBarAndThePassword) {
    const std::string password(100, 'x');
    SetUserPassword(settings_, keys_, password);
    const std::string stored = platform::ReadProfileString(settings_, "Ctrl", "Password", "");
    EXPECT_EQ(stored.size(), 214u);
    EXPECT_EQ(cipher::HexChainDecode(stored, "qptkm"), "admin|" + password);
    EXPECT_TRUE(CheckUserPassword(settings_, keys_, password));
}

TEST_F(Settings, TheSamePasswordStoredTwiceGivesDifferentTextsThatBothVerify) {
    std::set<std::string> stored;
    for (int i = 0; i < 8; ++i) {
        SetUserPassword(settings_, keys_, "same");
        EXPECT_TRUE(CheckUserPassword(settings_, keys_, "same"));
        stored.insert(platform::ReadProfileString(settings_, "Ctrl", "Password", ""));
    }
    EXPECT_GT(stored.size(), 1u);
}

TEST_F(Settings, APasswordWrittenByAnotherProgramWithTheSameKeyVerifies) {
    // The console writes the entry itself while the service is stopped.
    Write("[Ctrl]\nPassword=" + cipher::HexChainEncode("root::Pa55", "qptkm") + "\n");
    EXPECT_TRUE(CheckUserPassword(settings_, keys_, "Pa55"));  // the first six characters are not checked
    EXPECT_FALSE(CheckUserPassword(settings_, keys_, "pa55"));
    EXPECT_FALSE(CheckUserPassword(settings_, keys_, "Pa5"));
    EXPECT_FALSE(CheckUserPassword(settings_, keys_, "Pa555"));
}

struct StoredCase {
    const char* name;
    std::string stored;
    bool matchesEmpty;
};

class StoredPassword : public Settings, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredPassword, MatchesTheEmptyPasswordOnlyWhenItDecodesToSixCharactersOrFewer) {
    Write("[Ctrl]\nPassword=" + GetParam().stored + "\n");
    EXPECT_EQ(CheckUserPassword(settings_, keys_, ""), GetParam().matchesEmpty);
    EXPECT_FALSE(CheckUserPassword(settings_, keys_, "admin|"));
    EXPECT_FALSE(CheckUserPassword(settings_, keys_, "x"));
}

INSTANTIATE_TEST_SUITE_P(Cases, StoredPassword,
                         ::testing::Values(StoredCase{"Empty", "", false}, StoredCase{"TwoDigits", "A5", false},
                                           StoredCase{"NotHex", "A5ZZ10", false},
                                           StoredCase{"ShortText", cipher::HexChainEncode("adm", "qptkm"), true},
                                           StoredCase{"PrefixOnly", cipher::HexChainEncode("admin|", "qptkm"), true}),
                         CaseName());

TEST_F(Settings, AChangedCommandKeyReadsOnlyPasswordsStoredUnderIt) {
    SetUserPassword(settings_, keys_, "pw");
    KeyTexts other = keys_;
    other.commandKey = "other";
    EXPECT_FALSE(CheckUserPassword(settings_, other, "pw"));
    SetUserPassword(settings_, other, "pw");
    EXPECT_TRUE(CheckUserPassword(settings_, other, "pw"));
}

struct EqualCase {
    const char* name;
    std::string a;
    std::string b;
    bool equal;
};

class ConstantTime : public ::testing::TestWithParam<EqualCase> {};

TEST_P(ConstantTime, ComparesEveryByteAndTheLength) {
    EXPECT_EQ(ConstantTimeEqual(GetParam().a, GetParam().b), GetParam().equal);
    EXPECT_EQ(ConstantTimeEqual(GetParam().b, GetParam().a), GetParam().equal);
}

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
