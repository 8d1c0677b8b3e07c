/*
 * Tests the per-user pin store. UserSettingsPath resolves to qbx/QBX.ini under XDG_CONFIG_HOME, or
 * under HOME/.config when that is unset. StorePin keeps the first fingerprint for each host and
 * port, stores it upper-case in a file of mode 0600 inside folders of mode 0700, and refuses to
 * replace it. PinnedFingerprint matches hosts without regard to case. Malformed fingerprints are
 * refused before any file is created.
 */
#include "console/client/ServerPins.h"
#include "platform/tests/ScopedEnvironment.h"
#include "service/tests/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qbx::console {
namespace {

// Builds 32 colon-joined pairs of one digit: 'a' gives "aa:aa:...:aa", which is 64 digits plus 31
// colons, 95 characters.
std::string Fingerprint(char digit) {
    std::string text;
    for (int i = 0; i < 32; ++i) text.append(i == 0 ? "" : ":").append(2, digit);
    return text;
}

mode_t ModeOf(const std::filesystem::path& path) {
    struct stat status {};
    // Keeps the permission and special bits only, and gives 0 when stat fails, so a missing file
    // never matches an expected mode.
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

class ServerPins : public ::testing::Test {
protected:
    ServerPins() {
        environment_.Set("XDG_CONFIG_HOME", (folder_.Path() / "config").c_str());
        ::umask(0);  // the modes below must come from the code, not from the umask
    }
    ~ServerPins() override { ::umask(previousUmask_); }

    service::test::TempFolder folder_;
    platform::test::ScopedEnvironment environment_;
    // Member initializers run before the constructor body, so the previous umask is saved here and
    // restored by the destructor after the body has set it to 0.
    mode_t previousUmask_ = ::umask(022);
};

TEST_F(ServerPins, LiveInTheUsersOwnSettings) {
    EXPECT_EQ(UserSettingsPath(), folder_.Path() / "config" / "qbx" / "QBX.ini");
    // A null value unsets the variable, so the HOME/.config fallback is used.
    environment_.Set("XDG_CONFIG_HOME", nullptr);
    environment_.Set("HOME", folder_.Path().c_str());
    EXPECT_EQ(UserSettingsPath(), folder_.Path() / ".config" / "qbx" / "QBX.ini");
}

TEST_F(ServerPins, TheFirstPinIsStoredPrivatelyAndNeverReplaced) {
    const auto settings = UserSettingsPath();
    EXPECT_EQ(PinnedFingerprint(settings, "127.0.0.1", 7778), "");
    ASSERT_TRUE(StorePin(settings, "127.0.0.1", 7778, Fingerprint('a')));
    EXPECT_EQ(ModeOf(settings), 0600u);
    EXPECT_EQ(ModeOf(settings.parent_path()), 0700u);
    EXPECT_EQ(ModeOf(settings.parent_path().parent_path()), 0700u);
    // The pin was given in lower case and comes back upper-case.
    EXPECT_EQ(PinnedFingerprint(settings, "127.0.0.1", 7778), Fingerprint('A'));

    const platform::Status again = StorePin(settings, "127.0.0.1", 7778, Fingerprint('b'));
    EXPECT_FALSE(again);
    // The refusal's error text names the pin already held.
    EXPECT_NE(again.Error().find(Fingerprint('A')), std::string::npos) << again.Error();
    EXPECT_EQ(PinnedFingerprint(settings, "127.0.0.1", 7778), Fingerprint('A'));

    // Another port on the same host, or another host, is a separate pin.
    ASSERT_TRUE(StorePin(settings, "127.0.0.1", 7779, Fingerprint('c')));
    ASSERT_TRUE(StorePin(settings, "server.example", 7778, Fingerprint('d')));
    EXPECT_EQ(PinnedFingerprint(settings, "127.0.0.1", 7779), Fingerprint('C'));
    // The host lookup ignores case.
    EXPECT_EQ(PinnedFingerprint(settings, "SERVER.example", 7778), Fingerprint('D'));
    EXPECT_EQ(PinnedFingerprint(settings, "127.0.0.1", 7778), Fingerprint('A'));
    EXPECT_EQ(ModeOf(settings), 0600u);
}

TEST_F(ServerPins, OnlyAFingerprintIsStored) {
    const auto settings = UserSettingsPath();
    EXPECT_FALSE(StorePin(settings, "127.0.0.1", 7778, "AA:BB"));
    // A fingerprint followed by a line break that would start a new ini section is refused like a
    // short one.
    EXPECT_FALSE(StorePin(settings, "127.0.0.1", 7778, Fingerprint('a') + "\n[Other]"));
    // Refused input leaves no settings file behind.
    EXPECT_FALSE(std::filesystem::exists(settings));
}

}  // namespace
}  // namespace qbx::console
