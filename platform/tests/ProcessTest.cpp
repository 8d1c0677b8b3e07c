/*
 * Checks that IsDebuggerPresent is false in an ordinary run and true inside test::RunTraced, and
 * that ProgramFolder follows the running executable until SetProgramFolder replaces it.
 */
#include "platform/Debugger.h"
#include "platform/ProgramFolder.h"

#include "platform/tests/Traced.h"

#include <gtest/gtest.h>

namespace qbx::platform {
namespace {

TEST(Debugger, NotPresentInAnOrdinaryProcess) { EXPECT_FALSE(IsDebuggerPresent()); }

TEST(Debugger, PresentWhileTraced) {
    const int present = test::RunTraced([] { return IsDebuggerPresent() ? 1 : 0; });
    // A TraceRefused answer stops the test before the presence check is judged.
    ASSERT_NE(present, test::TraceRefused);
    EXPECT_EQ(present, 1);
}

TEST(ProgramFolder, IsTheFolderOfTheRunningProgramUntilChosen) {
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(ProgramFolder(), program.parent_path());
    EXPECT_TRUE(std::filesystem::exists(ProgramFolder() / program.filename()));
    SetProgramFolder("/tmp/elsewhere");
    EXPECT_EQ(ProgramFolder(), std::filesystem::path("/tmp/elsewhere"));
}

}  // namespace
}  // namespace qbx::platform
