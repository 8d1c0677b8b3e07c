// The QBXFlt daemon as a service: readiness once every folder is attached, a clean stop on
// SIGTERM, and attached folders that fail closed when the daemon dies.

#include "driver/fuse/tests/DaemonProcess.h"
#include "driver/fuse/tests/FuseTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace qbx::fuse::test {
namespace {

// Each test gets two scratch folders. TearDown unmounts both even after a failed assertion, so no
// mount outlives the test.
class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override { QBX_REQUIRE_FUSE(); }
    void TearDown() override {
        EXPECT_TRUE(UnmountWithRetries(first_.Path()));
        EXPECT_TRUE(UnmountWithRetries(second_.Path()));
    }

    TempFolder first_;
    TempFolder second_;
};

TEST_F(DaemonTest, ReportsReadyOnceEveryFolderIsAttachedAndStopsCleanlyOnSigterm) {
    WriteFile(first_.Path() + "/a", "first");
    WriteFile(second_.Path() + "/b", "second");
    DaemonProcess daemon({"--attach", first_.Path(), "--attach", second_.Path()});

    // READY=1 comes only after both folders are attached, so the mount checks and reads below need
    // no waiting.
    ASSERT_EQ(daemon.NextState(), "READY=1");
    EXPECT_TRUE(FuseMounted(first_.Path()));
    EXPECT_TRUE(FuseMounted(second_.Path()));
    EXPECT_EQ(RunProcess({"cat", first_.Path() + "/a", second_.Path() + "/b"}).output, "firstsecond");
    // Written through the mount, then read back from the plain folder after the stop below.
    WriteFile(second_.Path() + "/c", "through");

    daemon.Signal(SIGTERM);
    // The daemon announces the stop before it exits with 0 and both folders are unmounted.
    EXPECT_EQ(daemon.NextState(), "STOPPING=1");
    EXPECT_EQ(daemon.WaitExit(), 0);
    EXPECT_FALSE(FuseMounted(first_.Path()));
    EXPECT_FALSE(FuseMounted(second_.Path()));
    EXPECT_EQ(ReadFile(second_.Path() + "/c"), "through");
    EXPECT_NE(daemon.ErrorOutput().find("QBXFlt Attach: " + first_.Path()), std::string::npos);
}

// Opens the kernel serves by passthrough go on without the daemon (KernelPassthroughTest): here
// every open goes through it.
TEST_F(DaemonTest, StopCutsOffFilesStillOpenOnceTheGraceIsOver) {
    WriteFile(first_.Path() + "/held", "stored");
    // --stop-timeout 1 gives a one-second grace, within the five seconds WaitExit is given.
    DaemonProcess daemon({"--attach", first_.Path(), "--stop-timeout", "1", "--no-passthrough"});
    ASSERT_EQ(daemon.NextState(), "READY=1");
    const platform::UniqueFd held(::open((first_.Path() + "/held").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);

    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(std::chrono::seconds(5)), 0);

    char byte = 0;
    // The descriptor still open when the grace ran out fails with ENOTCONN, while the underlying
    // file keeps its data.
    EXPECT_EQ(::pread(held.Get(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_FALSE(FuseMounted(first_.Path()));
    EXPECT_EQ(ReadFile(first_.Path() + "/held"), "stored");
}

TEST_F(DaemonTest, AKilledDaemonLeavesTheFolderFailingClosedUntilAnAdministratorUnmountsIt) {
    WriteFile(first_.Path() + "/db.mdf", "stored");
    {
        DaemonProcess daemon({"--attach", first_.Path(), "--no-passthrough"});
        ASSERT_EQ(daemon.NextState(), "READY=1");
        const platform::UniqueFd held(::open((first_.Path() + "/db.mdf").c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(held);

        daemon.Signal(SIGKILL);
        // SIGKILL skips every stop step, so the exit code is 128 + 9.
        ASSERT_EQ(daemon.WaitExit(), 128 + SIGKILL);

        char byte = 0;
        EXPECT_EQ(::pwrite(held.Get(), "x", 1, 0), -1);
        EXPECT_TRUE(CutOff(errno)) << std::strerror(errno);
        EXPECT_EQ(::pread(held.Get(), &byte, 1, 0), -1);
    }
    // The held descriptor and the dead daemon are gone, yet the mount stays and every access to it
    // still fails.
    struct stat st {};
    EXPECT_EQ(::stat((first_.Path() + "/db.mdf").c_str(), &st), -1);
    EXPECT_TRUE(CutOff(errno)) << std::strerror(errno);
    EXPECT_NE(RunProcess({"cat", first_.Path() + "/db.mdf"}).exitCode, 0);
    EXPECT_NE(RunProcess({"ls", first_.Path()}).exitCode, 0);

    // A new daemon does not take the dead mount away by itself.
    DaemonProcess refused({"--attach", first_.Path()});
    // Attaching over the dead mount fails with a message asking for an unmount, and that mount
    // stays in place.
    EXPECT_EQ(refused.WaitExit(), 1);
    EXPECT_NE(refused.ErrorOutput().find("unmount it first"), std::string::npos);
    EXPECT_TRUE(FuseMounted(first_.Path()));

    // Once the mount is removed, the file is intact and a fresh daemon attaches and serves it.
    ASSERT_TRUE(UnmountWithRetries(first_.Path()));
    EXPECT_EQ(ReadFile(first_.Path() + "/db.mdf"), "stored");
    DaemonProcess restarted({"--attach", first_.Path()});
    EXPECT_EQ(restarted.NextState(), "READY=1");
    EXPECT_EQ(RunProcess({"cat", first_.Path() + "/db.mdf"}).output, "stored");
}

TEST_F(DaemonTest, AFolderThatCannotBeAttachedStopsTheStartAndDetachesTheOthers) {
    // The second folder does not exist, so its attach fails after the first has succeeded.
    DaemonProcess daemon({"--attach", first_.Path(), "--attach", second_.Path() + "/missing"});
    EXPECT_EQ(daemon.WaitExit(), 1);
    // No READY=1 was ever sent, and the first folder was detached again.
    EXPECT_EQ(daemon.NextState(std::chrono::milliseconds(0)), "");
    EXPECT_FALSE(FuseMounted(first_.Path()));
}

}  // namespace
}  // namespace qbx::fuse::test
