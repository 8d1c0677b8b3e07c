/*
 * Exercises three ways to start a program: WinExec passes an argument vector to a program searched
 * on PATH and answers with a numeric code. RunProcess waits and returns the combined output and
 * exit code, and StartDetached sets the environment and working folder. The test daemon writes
 * what it saw into the folder given after "exit", so tests wait for its ready file before reading
 * args, service, cwd and pid.
 */
#include "platform/ProcessStart.h"

#include "platform/tests/Programs.h"
#include "platform/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sys/stat.h>

namespace qbx::platform {
namespace {

using test::RecordedArguments;
using test::TestDaemon;
using test::WaitForFile;

class ProcessStart : public test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        // Blanks, a semicolon and $(x) would be split or expanded by a shell, so a test passing
        // this folder shows that none runs.
        folder_ = Root() / "folder with spaces;$(x)";
        std::filesystem::create_directories(folder_);
    }
    const std::filesystem::path& Folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

TEST_F(ProcessStart, WinExecHandsEveryArgumentOverUnchanged) {
    std::vector<std::string> argv = {TestDaemon, "exit", Folder().string()};
    argv.insert(argv.end(), test::AwkwardArguments.begin(), test::AwkwardArguments.end());
    // A return above 31 counts as started; the recorded arguments after the folder must equal
    // AwkwardArguments one for one, the empty one included.
    EXPECT_GT(WinExec(argv), 31u);
    ASSERT_TRUE(WaitForFile(Folder() / "ready"));
    EXPECT_EQ(RecordedArguments(Folder()), test::AwkwardArguments);
    // One awkward argument is $(touch /tmp/qbx-pwned); this file would appear only if a shell ran
    // it.
    EXPECT_FALSE(std::filesystem::exists("/tmp/qbx-pwned"));
}

TEST_F(ProcessStart, WinExecSearchesThePath) {
    const std::filesystem::path touched = Folder() / "touched";
    EXPECT_GT(WinExec({"touch", touched.string()}), 31u);
    EXPECT_TRUE(WaitForFile(touched));
}

struct FailureCase {
    const char* name;
    std::function<std::string(const std::filesystem::path&)> program;
    unsigned expected;
};

std::ostream& operator<<(std::ostream& out, const FailureCase& c) { return out << c.name; }

class WinExecFailure : public ProcessStart, public ::testing::WithParamInterface<FailureCase> {};

// Each case builds its program inside the fixture folder first, so any file it names exists before
// WinExec runs.
TEST_P(WinExecFailure, GivesTheWindowsCode) { EXPECT_EQ(WinExec({GetParam().program(Folder())}), GetParam().expected); }

std::string WriteFile(const std::filesystem::path& path, const std::string& content, mode_t mode) {
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path.string();
}

// A missing path, a name not on PATH or an empty name give 2; a path through a regular file gives
// 3; a file without execute bits gives 5; an executable whose content is no program gives 11.
INSTANTIATE_TEST_SUITE_P(
    Cases, WinExecFailure,
    ::testing::Values(
        FailureCase{"Missing", [](const auto& dir) { return (dir / "absent").string(); }, 2},
        FailureCase{"NotOnPath", [](const auto&) { return std::string("qbx-no-such-program"); }, 2},
        FailureCase{"Empty", [](const auto&) { return std::string(); }, 2},
        FailureCase{"PathThroughAFile", [](const auto& dir) { return WriteFile(dir / "file", "x", 0755) + "/program"; },
                    3},
        FailureCase{"NotExecutable", [](const auto& dir) { return WriteFile(dir / "plain", "x", 0644); }, 5},
        FailureCase{"NotAProgram", [](const auto& dir) { return WriteFile(dir / "data", "\x01\x02\x03", 0755); }, 11}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RunProcess, CapturesOutputAndExitCode) {
    Result<ProcessOutput> ran = RunProcess({"sh", "-c", "echo out; echo err >&2; exit 7"});
    ASSERT_TRUE(ran) << ran.Error();
    EXPECT_EQ(ran->exitCode, 7);
    EXPECT_EQ(ran->output, "out\nerr\n");
    Result<ProcessOutput> missing = RunProcess({"qbx-no-such-program"});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.Error().find("No such file"), std::string::npos);
}

TEST(RunProcess, HandsTheInputToTheProgram) {
    Result<ProcessOutput> ran = RunProcess({"cat"}, "secret line\n");
    ASSERT_TRUE(ran) << ran.Error();
    EXPECT_EQ(ran->output, "secret line\n");
    EXPECT_EQ(ran->exitCode, 0);
}

// A program that ends without reading its input costs the caller no SIGPIPE.
TEST(RunProcess, SurvivesAProgramThatReadsNoInput) {
    Result<ProcessOutput> ran = RunProcess({"true"}, std::string(1 << 20, 'x'));
    ASSERT_TRUE(ran) << ran.Error();
    EXPECT_EQ(ran->exitCode, 0);
}

TEST_F(ProcessStart, DetachedProgramGetsTheEnvironmentAndFolderAsked) {
    DetachedStart how;
    how.environment = {"QBX_SERVICE=Detached"};
    how.workingDirectory = Folder().string();
    Result<pid_t> started = StartDetached({TestDaemon, "exit", Folder().string()}, how);
    ASSERT_TRUE(started) << started.Error();
    ASSERT_TRUE(WaitForFile(Folder() / "ready"));
    EXPECT_EQ(test::Recorded(Folder(), "service"), "Detached");
    EXPECT_EQ(test::Recorded(Folder(), "cwd"), Folder().string());
    // Equal pids show that the returned pid is the started program's own.
    EXPECT_EQ(test::Recorded(Folder(), "pid"), std::to_string(*started));
}

}  // namespace
}  // namespace qbx::platform
