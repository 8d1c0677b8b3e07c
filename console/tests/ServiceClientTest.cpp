// The console's service client against the real QBX_S with its driver in QBXFltSim: every
// routine with the service running (remote halves), installed and stopped (local halves), not
// installed and unreachable.

#include "console/tests/ConsoleServiceFixture.h"
#include "localization/MessageKeys.h"
#include "platform/Profile.h"
#include "platform/UniqueFd.h"
#include "platform/tests/TestSupport.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace qbx::console::test {
namespace {

using localization::GetLangString;
namespace key = localization::key;
using service::test::AdminPassword;

// Each test brings the service into the state its name gives through the fixture's
// StartThroughManager, StartDriver, Install and Pin before any routine runs.
class ServiceClientTest : public ConsoleService {
protected:
    // The data module as the console creates it, logged in to the fields shown.
    TDM Created() {
        // Builds the data module from the settings as the console's start-up does, then passes its
        // own ServerHost and ServerPort back through UseServer, as a login to those shown fields
        // would.
        TDM dm = TDM::DataModuleCreate();
        dm.UseServer(dm.ServerHost, dm.ServerPort);
        return dm;
    }
};

TEST_F(ServiceClientTest, EveryRoutineAgainstTheRunningService) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    // Pin lets the console accept the service's certificate; without it every call fails with
    // UnknownCertificate, as NothingGoesToACertificateNotTrustedOrChanged shows.
    ASSERT_NO_FATAL_FAILURE(Pin());
    TDM dm = Created();
    EXPECT_TRUE(dm.LocalService);
    EXPECT_EQ(dm.ServerHost, "127.0.0.1");
    EXPECT_EQ(dm.ServerPort, port_);
    EXPECT_TRUE(ServiceRunning());
    // StartLocalService answers true when the service is already running, not only when it starts
    // it.
    EXPECT_TRUE(StartLocalService()) << "running already";

    EXPECT_EQ(GetProtectionStatus(dm), "Running");
    // A command needs the session password, which only a passing CheckPassword sets: the wrong one
    // below leaves dm.Password empty, the right one fills it.
    EXPECT_FALSE(SendCommand(dm, "cSetKeyUnplug")) << "no session password yet";
    EXPECT_FALSE(CheckPassword(dm, "wrong"));
    EXPECT_TRUE(dm.Password.Empty());
    ASSERT_TRUE(CheckPassword(dm, AdminPassword));

    EXPECT_TRUE(SendCommand(dm, "cSetKeyUnplug"));
    // Unplug and plug are seen through the status: unplugged, the service reports Not running;
    // plugged back, Running again.
    EXPECT_EQ(GetProtectionStatus(dm), "Not running");
    EXPECT_TRUE(SendCommand(dm, "cSetKeyPlug"));
    EXPECT_EQ(GetProtectionStatus(dm), "Running");
    EXPECT_TRUE(SendCommand(dm, "CanOutSet"));
    EXPECT_TRUE(SendCommand(dm, "CanOutClr"));
    EXPECT_FALSE(SendCommand(dm, "NoSuchCommand"));

    // GetFileKey both returns the key and keeps it in dm.FileKey; both must equal the key the
    // service stores.
    const secret::Secret key = GetFileKey(dm);
    EXPECT_EQ(key.View(), StoredDataKey());
    EXPECT_EQ(dm.FileKey.View(), StoredDataKey());

    // The new password holds an equals sign, spaces and a trailing space, so it must come back
    // byte for byte; after the change the session uses it and the old one is refused.
    ASSERT_TRUE(SetPassword(dm, "n3w = with spaces "));
    EXPECT_TRUE(SendCommand(dm, "CanOutSet")) << "the new password is the session's";
    EXPECT_TRUE(CheckPassword(dm, "n3w = with spaces "));
    EXPECT_FALSE(CheckPassword(dm, AdminPassword));
    EXPECT_EQ(dm.Password.View(), "n3w = with spaces ");
    EXPECT_TRUE(SendCommand(dm, "LockProc"));
}

// A refused password must not leave a stale key behind: GetFileKey answers empty and clears the
// FileKey set before, and the same password cannot send a command.
TEST_F(ServiceClientTest, GetFileKeyTakesNoRefusalForAKey) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    ASSERT_NO_FATAL_FAILURE(Pin());
    TDM dm = Created();
    dm.Password = secret::Secret("not the password");
    dm.FileKey = secret::Secret("an old key text.");
    EXPECT_TRUE(GetFileKey(dm).Empty()) << "the service answered NO";
    EXPECT_TRUE(dm.FileKey.Empty());
    EXPECT_FALSE(SendCommand(dm, "cSetKeyUnplug"));
}

// Whether anything connected to a listener on the port while body ran.
template <class Body>
bool ConnectedWhile(std::uint16_t port, Body body) {
    // The listener is bound and listening before body runs, so any connection body tries on the
    // port waits in the backlog of 4 instead of being refused; SO_REUSEADDR lets the bind succeed
    // while earlier connections to the port linger.
    const platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int yes = 1;
    ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    EXPECT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener.Get(), 4), 0);
    body();
    // A zero timeout makes poll return at once; 1 means the listener is readable, that is, a
    // connection waits to be accepted.
    pollfd waiting{listener.Get(), POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 1;
}

// With the driver running and the service installed but stopped, the password routines must work
// on the settings file alone, and ConnectedWhile proves they never connect to the service's port.
TEST_F(ServiceClientTest, InstalledButStoppedThePasswordHalvesWorkOnTheSettingsFile) {
    ASSERT_NO_FATAL_FAILURE(StartDriver());
    ASSERT_NO_FATAL_FAILURE(Install());
    TDM dm = Created();
    ASSERT_TRUE(dm.LocalService);
    EXPECT_FALSE(ServiceRunning());

    EXPECT_FALSE(ConnectedWhile(port_, [&] {
        EXPECT_EQ(GetProtectionStatus(dm), "Not running");
        EXPECT_FALSE(CheckPassword(dm, "wrong"));
        EXPECT_TRUE(CheckPassword(dm, AdminPassword));
        EXPECT_FALSE(SetPassword(dm, "")) << "the empty password is never stored";
        EXPECT_TRUE(SetPassword(dm, "local one"));
        EXPECT_TRUE(CheckPassword(dm, "local one"));
    })) << "nothing may go over the network while the local service is stopped";
    // The local half keeps the stored password as the session's, just as the remote half does.
    EXPECT_EQ(dm.Password.View(), "local one");

    // Once started, the service accepts the password the console wrote, so both halves share one
    // settings file.
    ASSERT_TRUE(StartLocalService());
    ASSERT_NO_FATAL_FAILURE(WaitServing());
    ASSERT_NO_FATAL_FAILURE(Pin());
    EXPECT_TRUE(CheckPassword(dm, "local one")) << "the service checks what the console stored";
    EXPECT_EQ(GetProtectionStatus(dm), "Running");
}

// An immutable settings file makes the local write fail; the routine must then report failure and
// keep the old password both in dm and in the file.
TEST_F(ServiceClientTest, ALocalPasswordThatCannotBeStoredIsAFailure) {
    ASSERT_NO_FATAL_FAILURE(Install());
    TDM dm = Created();
    ASSERT_TRUE(CheckPassword(dm, AdminPassword));
    // Even root may not replace an immutable file.
    if (service::test::RunToEnd({{"chattr", "+i", settings_.string()}, {}}) != 0)
        GTEST_SKIP() << "chattr +i is not available for " << settings_;
    EXPECT_FALSE(SetPassword(dm, "refused"));
    // Cleared at once, since an immutable file could not be removed with the test's directory.
    EXPECT_EQ(service::test::RunToEnd({{"chattr", "-i", settings_.string()}, {}}), 0);
    EXPECT_EQ(dm.Password.View(), AdminPassword);
    EXPECT_TRUE(CheckPassword(dm, AdminPassword));
}

// Run as root, the test drops to the nobody user in a child; the shared settings file is left
// readable by others and must not be written by that user.
TEST_F(ServiceClientTest, AnOrdinaryUserKeepsTheConnectionSettingsInAFileOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a part of the test as another user";
    platform::WriteProfileString(settings_, "Conn", "Server", "shared.example").Error();
    ::chmod(settings_.c_str(), 0644);  // a console installed without the service
    // The child's own config directory belongs to nobody, and the temporary root is opened to all
    // so that user can reach it.
    const std::filesystem::path config = root_.Path() / "config";
    std::filesystem::create_directories(config);
    ::chown(config.c_str(), platform::test::NobodyUid, platform::test::NobodyUid);
    std::filesystem::permissions(root_.Path(), std::filesystem::perms::all);
    const int status = platform::test::RunInChild(
        [&] {
            ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            TDM dm = TDM::DataModuleCreate();
            // The child's exit code tells which step failed: 1 wrong settings read, 2 the save
            // failed, 3 a new data module did not read back the saved host and port.
            if (dm.LocalService || dm.ServerHost != "shared.example" || dm.UserSettingsPath != config / "qbx/QBX.ini")
                return 1;
            if (!dm.SaveConnection("own.example", "7779")) return 2;
            TDM again = TDM::DataModuleCreate();
            return again.ServerHost == "own.example" && again.ServerPort == 7779 ? 0 : 3;
        },
        platform::test::NobodyUid);
    EXPECT_EQ(status, 0);
    struct stat about {};
    ASSERT_EQ(::stat((config / "qbx/QBX.ini").c_str(), &about), 0);
    // Masking with 0777 drops the file-type bits; the user's file must be readable and writable by
    // its owner only.
    EXPECT_EQ(about.st_mode & 0777, 0600u);
    EXPECT_EQ(platform::ReadProfileString(settings_, "Conn", "Server", ""), "shared.example");
}

// Without a pin the answer is UnknownCertificate, with the presented fingerprint kept, and no
// password is taken.
TEST_F(ServiceClientTest, NothingGoesToACertificateNotTrustedOrChanged) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    TDM dm = Created();
    EXPECT_FALSE(CheckPassword(dm, AdminPassword));
    EXPECT_EQ(dm.LastAnswer, ServiceAnswer::Kind::UnknownCertificate);
    EXPECT_EQ(dm.LastPresented, Fingerprint());
    EXPECT_TRUE(dm.Password.Empty());

    // A pin of 64 'A' characters differs from the service's fingerprint, so the answer turns to
    // CertificateChanged and the status to Not running.
    ASSERT_TRUE(StorePin(UserSettingsPath(), "127.0.0.1", port_, std::string(64, 'A')));
    EXPECT_FALSE(CheckPassword(dm, AdminPassword));
    EXPECT_EQ(dm.LastAnswer, ServiceAnswer::Kind::CertificateChanged);
    EXPECT_EQ(GetProtectionStatus(dm), "Not running");
}

// With nothing installed there is no local service and no host; FreePort gives a loopback port
// with no listener, where every routine must fail.
TEST_F(ServiceClientTest, AnUnreachableServiceGivesFailureEverywhere) {
    TDM dm = Created();
    EXPECT_FALSE(dm.LocalService) << "nothing is installed";
    EXPECT_EQ(dm.ServerHost, "");
    dm.UseServer("127.0.0.1", service::test::FreePort());
    dm.Password = secret::Secret(AdminPassword);
    EXPECT_FALSE(SendCommand(dm, "cSetKeyPlug"));
    EXPECT_TRUE(GetFileKey(dm).Empty());
    EXPECT_FALSE(CheckPassword(dm, AdminPassword));
    EXPECT_FALSE(SetPassword(dm, "other"));
    EXPECT_EQ(GetProtectionStatus(dm), "Not running");
    EXPECT_FALSE(StartLocalService());
}

}  // namespace
}  // namespace qbx::console::test
