/*
 * Tests scheduling file renames and deletions for the next restart and carrying them out.
 * MoveFileAtRestart appends each operation to the PendingRenamesValue multi-string under
 * SessionManagerKey as a source and target pair: an empty target means delete, and a '!' before
 * the target allows it to replace an existing file. ReadPendingRenames parses that list.
 * CarryOutPendingRenames performs it in order, clears it and returns one message per failed
 * operation. The QBXPENDING program runs that step, and RequestRestart runs the command named in
 * QBX_RESTART_COMMAND.
 */
#include "platform/Restart.h"

#include "platform/ProcessStart.h"
#include "platform/Registry.h"
#include "platform/tests/Programs.h"
#include "platform/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qbx::platform {
namespace {

class Restart : public test::TempRoot {
protected:
    // Writes a file under the test root, creating its folders first, and returns its full path for
    // scheduling.
    std::filesystem::path File(const std::string& name, const std::string& content) {
        const std::filesystem::path path = Root() / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << content;
        return path;
    }
    // Turns a missing file into the text "<missing>", so a vanished file shows as a readable
    // mismatch instead of dereferencing an empty optional.
    std::string Content(const std::filesystem::path& path) { return ReadWholeFile(path).value_or("<missing>"); }
};

// Traced: (M1, M, true) is stored as "/opt/QBX/QBX_M1", "!/opt/QBX/QBX_M"; a deletion is stored as
// its path followed by "". Three calls give six strings, and ReadPendingRenames turns them back
// into three records. An empty source is refused.
TEST_F(Restart, OperationsAreKeptInTheSessionManagerValue) {
    ASSERT_TRUE(MoveFileAtRestart("/opt/QBX/QBX_M1", "/opt/QBX/QBX_M", true));
    ASSERT_TRUE(MoveFileAtRestart("/opt/QBX dir/QBX_M.bak", "", false));
    ASSERT_TRUE(MoveFileAtRestart("/a", "/b", false));
    Result<std::vector<std::string>> raw = RegistryKey::Open(SessionManagerKey)->ReadMultiString(PendingRenamesValue);
    ASSERT_TRUE(raw) << raw.Error();
    EXPECT_EQ(*raw, (std::vector<std::string>{"/opt/QBX/QBX_M1", "!/opt/QBX/QBX_M", "/opt/QBX dir/QBX_M.bak", "", "/a",
                                              "/b"}));
    EXPECT_EQ(*ReadPendingRenames(), (std::vector<PendingRename>{{"/opt/QBX/QBX_M1", "/opt/QBX/QBX_M", true},
                                                                 {"/opt/QBX dir/QBX_M.bak", "", false},
                                                                 {"/a", "/b", false}}));
    EXPECT_FALSE(MoveFileAtRestart("", "/b", false));
}

// Entries already in the value are kept as they were, even a lone "/odd" without a partner, and
// the new pair is appended after them, giving five strings.
TEST_F(Restart, ValuesWrittenByOthersAreKept) {
    ASSERT_TRUE(RegistryKey::Open(SessionManagerKey)->WriteMultiString(PendingRenamesValue, {"/x", "", "/odd"}));
    ASSERT_TRUE(MoveFileAtRestart("/y", "", false));
    EXPECT_EQ(*RegistryKey::Open(SessionManagerKey)->ReadMultiString(PendingRenamesValue),
              (std::vector<std::string>{"/x", "", "/odd", "/y", ""}));
}

// The schedule covers a marked replacement, a deletion, a move onto an existing file without the
// mark, a deletion of a missing file, and a file in a folder followed by the folder. Each
// operation is performed in turn, so the folder is already empty when its deletion comes. The two
// failures are reported in schedule order, and afterwards the list is empty, so a second run has
// nothing to do.
TEST_F(Restart, BootStepCarriesOutEveryOperationInOrder) {
    const auto replaced = File("opt/QBX/QBX_M", "old");
    const auto replacement = File("opt/QBX/QBX_M1", "new");
    const auto backup = File("opt/QBX/QBX_S.bak", "bak");
    const auto kept = File("opt/QBX/keep", "kept");
    const auto blocked = File("opt/QBX/blocked", "mine");
    const auto mover = File("opt/QBX/mover", "would replace");
    const auto inFolder = File("opt/QBX/Lang/x.ini", "x");
    ASSERT_TRUE(MoveFileAtRestart(replacement.string(), replaced.string(), true));
    ASSERT_TRUE(MoveFileAtRestart(backup.string(), "", false));
    ASSERT_TRUE(MoveFileAtRestart(mover.string(), blocked.string(), false));
    ASSERT_TRUE(MoveFileAtRestart((Root() / "opt/QBX/absent").string(), "", false));
    ASSERT_TRUE(MoveFileAtRestart(inFolder.string(), "", false));
    ASSERT_TRUE(MoveFileAtRestart(inFolder.parent_path().string(), "", false));

    const std::vector<std::string> failures = CarryOutPendingRenames();
    EXPECT_EQ(Content(replaced), "new");
    EXPECT_FALSE(std::filesystem::exists(replacement));
    EXPECT_FALSE(std::filesystem::exists(backup));
    EXPECT_EQ(Content(blocked), "mine") << "no replacement without the mark";
    EXPECT_EQ(Content(mover), "would replace");
    EXPECT_EQ(Content(kept), "kept");
    EXPECT_FALSE(std::filesystem::exists(inFolder.parent_path())) << "the folder goes after its contents";
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_NE(failures[0].find("the target exists"), std::string::npos);
    EXPECT_NE(failures[1].find("absent"), std::string::npos);
    EXPECT_TRUE(ReadPendingRenames()->empty()) << "the list is cleared";
    EXPECT_TRUE(CarryOutPendingRenames().empty());
}

// The first run deletes the file and exits 0. Scheduling the deletion again, now of a missing
// file, makes the next run exit 1 and print a message naming the file.
TEST_F(Restart, BootProgramRunsTheStep) {
    const auto doomed = File("opt/QBX/old file", "x");
    ASSERT_TRUE(MoveFileAtRestart(doomed.string(), "", false));
    Result<ProcessOutput> ran = RunProcess({QBXPENDING});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exitCode, 0) << ran->output;
    EXPECT_FALSE(std::filesystem::exists(doomed));

    ASSERT_TRUE(MoveFileAtRestart(doomed.string(), "", false));
    ran = RunProcess({QBXPENDING});
    EXPECT_EQ(ran->exitCode, 1);
    EXPECT_NE(ran->output.find("old file"), std::string::npos);
}

// The daemon in "exit" mode records its extra arguments in the folder and ends with a failing
// status, which RequestRestart must pass on. The doubled space before "now" still yields the
// single argument "now". "true" must succeed and an unknown command must fail. The variable is
// removed afterwards so later tests do not inherit it.
TEST_F(Restart, RequestRunsTheConfiguredCommand) {
    const std::filesystem::path folder = Root() / "restart";
    std::filesystem::create_directories(folder);
    ::setenv("QBX_RESTART_COMMAND", (test::TestDaemon + " exit " + folder.string() + "  now").c_str(), 1);
    const Status requested = RequestRestart();
    EXPECT_FALSE(requested) << "the command's failure (status 3) is the request's";
    EXPECT_EQ(test::RecordedArguments(folder), std::vector<std::string>{"now"});

    ::setenv("QBX_RESTART_COMMAND", "true", 1);
    EXPECT_TRUE(RequestRestart());
    ::setenv("QBX_RESTART_COMMAND", "qbx-no-such-command", 1);
    EXPECT_FALSE(RequestRestart());
    ::unsetenv("QBX_RESTART_COMMAND");
}

}  // namespace
}  // namespace qbx::platform
