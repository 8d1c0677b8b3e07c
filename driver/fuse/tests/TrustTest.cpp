// Who counts as the database server on Linux: a trusted executable run by a trusted service
// account (root only when named), judged anew when the process executes another program; and
// what the stop does to files still held: from the unload on, every read and write of a file
// that had a record fails, and nothing reaches the disk unfiltered.

#include "driver/fileform/FileForm.h"
#include "driver/fuse/tests/FilterHostSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace qbx::fuse::test {
namespace {

using fileform::HEADER_BYTES;
constexpr std::size_t FileBytes = 16384;

TEST(TrustedServiceAccounts, TheExecutableCountsOnlyUnderANamedAccountAndRootOnlyWhenNamed) {
    QBX_REQUIRE_FUSE();
    const std::optional<RunAs> nobody = OrdinaryUser();
    if (!nobody) GTEST_SKIP() << "no user nobody on this machine";
    FilterHost host;
    ASSERT_TRUE(host.Start({"--sqlserver-user", "nobody"}));
    ASSERT_EQ(host.PlugKey(), 0);
    ASSERT_EQ(::chmod(host.Folder().c_str(), 0777), 0);
    const std::string path = host.Mounted("db.mdf");
    const std::string plain = WithSignature(fileform::SigPageA, Pattern(FileBytes, 41));
    ASSERT_EQ(host.Write(host.TrustedSqlServer(), path, plain, 0, nobody).exitCode, 0);
    const std::string stored = StoredForm(plain);

    EXPECT_EQ(host.Read(host.TrustedSqlServer(), path, 0, FileBytes, nobody).output, plain) << "the named account";
    EXPECT_EQ(host.Read(host.TrustedSqlServer(), path, 0, FileBytes).output, stored) << "root, not named";
    EXPECT_EQ(host.Read(host.UntrustedSqlServer(), path, 0, FileBytes, nobody).output, stored)
        << "the named account running an executable that is not trusted";
    ASSERT_EQ(host.Stop(), 0);
    EXPECT_EQ(ReadFile(path), stored);
}

TEST(ProcessVerdicts, AServerThatRunsAnotherProgramInPlaceIsJudgedAnewAndLosesTrust) {
    QBX_REQUIRE_FUSE();
    FilterHost host;
    ASSERT_TRUE(host.Start());
    ASSERT_EQ(host.PlugKey(), 0);
    const std::string path = host.Mounted("db.mdf");
    const std::string plain = WithSignature(fileform::SigPageA, Pattern(FileBytes, 42));
    ASSERT_EQ(host.Write(host.TrustedSqlServer(), path, plain).exitCode, 0);
    const std::string stored = StoredForm(plain);
    // The trusted probe reads, then becomes the untrusted program of the same name, which reads.
    const ProcessResult run =
        host.RunProbe({"exec", path, host.UntrustedSqlServer(), "read", path, "0", std::to_string(HEADER_BYTES)});
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output.substr(0, 8), plain.substr(0, 8)) << "before the exec";
    EXPECT_EQ(run.output.substr(8), stored.substr(0, HEADER_BYTES)) << "after the exec";
}

struct Round {
    int write = -1;
    int read = -1;
};

// Successes first, failures after, call by call: once the driver is gone, nothing succeeds again.
bool SucceedsThenFails(const std::vector<Round>& rounds, std::size_t& failures) {
    failures = 0;
    for (const Round& round : rounds) {
        for (const int error : {round.write, round.read}) {
            if (error == 0 && failures != 0) return false;
            if (error != 0) ++failures;
        }
    }
    return true;
}

bool AnyWriteSucceeded(const std::vector<Round>& rounds) {
    return std::any_of(rounds.begin(), rounds.end(), [](const Round& round) { return round.write == 0; });
}

TEST(Stop, FromTheUnloadOnEveryReadAndWriteOfAHeldProtectedFileFailsAndNothingReachesTheDiskPlain) {
    QBX_REQUIRE_FUSE();
    FilterHost host;
    ASSERT_TRUE(host.Start({"--stop-timeout", "2"}));
    ASSERT_EQ(host.PlugKey(), 0);
    const std::string path = host.Mounted("db.mdf");
    const std::string plain = WithSignature(fileform::SigPageA, Pattern(FileBytes, 43));
    ASSERT_EQ(host.Write(host.TrustedSqlServer(), path, plain).exitCode, 0);

    // The server writes "PLAINTXT" at 8 and reads it back ten times a second for 4 seconds.
    ProcessResult server;
    std::thread holder([&] { server = host.RunProbe({"hold", path, "40", "100"}); });
    ::usleep(700 * 1000);
    // Another process holds the file too, writing "OTHERXXX" at 16 and reading it back.
    const platform::UniqueFd other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(other);
    std::vector<Round> otherRounds;
    host.Daemon().Signal(SIGTERM);
    for (int i = 0; i < 25; ++i) {
        Round round;
        round.write = ::pwrite(other.Get(), "OTHERXXX", 8, 16) == 8 ? 0 : errno;
        char back[8];
        round.read = ::pread(other.Get(), back, 8, 16) == 8 ? 0 : errno;
        otherRounds.push_back(round);
        ::usleep(100 * 1000);
    }
    EXPECT_EQ(host.Daemon().WaitExit(std::chrono::seconds(10)), 0);
    holder.join();

    std::vector<Round> serverRounds;
    std::istringstream lines(server.output);
    for (Round round; lines >> round.write >> round.read;) serverRounds.push_back(round);
    std::size_t serverFailures = 0;
    std::size_t otherFailures = 0;
    EXPECT_TRUE(SucceedsThenFails(serverRounds, serverFailures)) << server.output;
    EXPECT_TRUE(SucceedsThenFails(otherRounds, otherFailures));
    EXPECT_GT(serverFailures, 0u);
    EXPECT_TRUE(AnyWriteSucceeded(serverRounds)) << "the server wrote before the stop";
    EXPECT_GT(otherFailures, 0u);
    for (const Round& round : serverRounds) {
        if (round.write != 0) {
            // Failed by the host, or cut off once the grace is over.
            EXPECT_TRUE(round.write == EIO || round.write == EACCES || round.write == ENOTCONN ||
                        round.write == ECONNABORTED)
                << round.write;
        }
    }

    // On disk: the stored form of the plain bytes with what was written while the driver was there.
    std::string expected = plain;
    expected.replace(8, 8, "PLAINTXT");
    if (AnyWriteSucceeded(otherRounds)) expected.replace(16, 8, "OTHERXXX");
    EXPECT_EQ(ReadFile(path), StoredForm(expected));
}

}  // namespace
}  // namespace qbx::fuse::test
