#include "platform/Debugger.h"
#include "platform/ProgramFolder.h"

#include "platform/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/ptrace.h>

namespace qbx::platform {
namespace {

TEST(Debugger, NotPresentInAnOrdinaryProcess) { EXPECT_FALSE(IsDebuggerPresent()); }

TEST(Debugger, PresentWhileTraced)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(2);
        ::raise(SIGSTOP);
        ::_exit(IsDebuggerPresent() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(::ptrace(PTRACE_CONT, child, nullptr, nullptr), 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "PTRACE_TRACEME refused";
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(ProgramFolder, IsTheFolderOfTheRunningProgramUntilChosen)
{
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(ProgramFolder(), program.parent_path());
    EXPECT_TRUE(std::filesystem::exists(ProgramFolder() / program.filename()));
    SetProgramFolder("/tmp/elsewhere");
    EXPECT_EQ(ProgramFolder(), std::filesystem::path("/tmp/elsewhere"));
}

}  // namespace
}  // namespace qbx::platform
