// Which executables may make a process count as the database server: root's own files that
// nobody else may write, recognised by the file a process runs, not by its name.

#include "driver/fuse/TrustedExecutables.h"
#include "driver/fuse/tests/FuseTestSupport.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace qbx::fuse::test {
namespace {

// One row of the table: the mode and owner given to a copy of sleep, and whether that copy should
// be trusted. The owner is used for both the file's user and its group.
struct Candidate {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool trusted;
};

// gtest prints a parameter through this, so a failing row shows its name instead of raw bytes.
void PrintTo(const Candidate& candidate, std::ostream* out) { *out << candidate.name; }

// Only the two rows owned by root and writable by nobody but root expect trust. A group or others
// write bit, or any owner other than root, must refuse the file.
const Candidate Candidates[] = {
    {"root_owned", 0755, 0, true},          {"root_owned_read_only", 0500, 0, true}, {"group_writable", 0775, 0, false},
    {"writable_by_others", 0757, 0, false}, {"owned_by_a_user", 0755, 65534, false},
};

class TrustedExecutablesTest : public ::testing::TestWithParam<Candidate> {
protected:
    void SetUp() override {
        // The skip in SetUp stops the test body from running, so StartCopy's chown never runs
        // without root.
        if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    }
    // A copy of sleep with the candidate's mode and owner, and a process running it.
    pid_t StartCopy(const std::string& path, const Candidate& candidate) {
        // copy_file throws if the path already exists. Each test gets a fresh TempFolder, so the
        // path is new.
        std::filesystem::copy_file("/bin/sleep", path);
        EXPECT_EQ(::chown(path.c_str(), candidate.owner, candidate.owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), candidate.mode), 0);
        // The child replaces itself with the copy. If execl fails, it exits with 127 and never
        // returns into gtest.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(path.c_str(), "sqlservr", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }
    void Reap(pid_t pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    TempFolder folder_;
};

TEST_P(TrustedExecutablesTest, OnlyRootsUnwritableFilesAreTrustedAndOnlyTheirProcessesRunThem) {
    const std::string path = folder_.Path() + "/sqlservr";
    const pid_t copy = StartCopy(path, GetParam());
    std::vector<std::string> refused;
    // Load reports files it refuses through refused. A trusted row must leave refused empty.
    const auto trusted = TrustedExecutables::Load({path}, refused);
    EXPECT_EQ(refused.empty(), GetParam().trusted);
    // Wait until the child runs the copy rather than the test's own image.
    for (int i = 0; i < 200 && std::filesystem::read_symlink("/proc/" + std::to_string(copy) + "/exe") != path; ++i)
        ::usleep(5000);
    // Runs is judged by the file the process executes, not by its name. Both processes here are
    // called sqlservr.
    EXPECT_EQ(trusted.Runs(copy), GetParam().trusted);
    // The test process runs its own binary, so it must never count.
    EXPECT_FALSE(trusted.Runs(::getpid())) << "a process running another file";
    Reap(copy);
}

INSTANTIATE_TEST_SUITE_P(Files, TrustedExecutablesTest, ::testing::ValuesIn(Candidates),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TrustedExecutables, AFileOpenedToOthersAfterItWasTrustedNoLongerCounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    TempFolder folder;
    const std::string path = folder.Path() + "/sqlservr";
    std::filesystem::copy_file("/bin/sleep", path);
    ::chmod(path.c_str(), 0755);
    std::vector<std::string> refused;
    // Of the three paths, only the file qualifies. The folder and the missing path both end up in
    // refused.
    const auto trusted = TrustedExecutables::Load({path, folder.Path(), folder.Path() + "/missing"}, refused);
    EXPECT_EQ(refused.size(), 2u) << "a folder and a missing file";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(path.c_str(), "sqlservr", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // This waits up to 200 tries of 5 ms, about one second, until /proc shows that the child runs
    // the copy.
    for (int i = 0; i < 200 && std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe") != path; ++i)
        ::usleep(5000);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(trusted.Runs(pid));
    ::chmod(path.c_str(), 0777);
    // Runs checks the file's current mode. Once chmod 0777 makes it writable by others, the same
    // running process no longer counts.
    EXPECT_FALSE(trusted.Runs(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace qbx::fuse::test
