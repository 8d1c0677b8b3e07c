/*
 * Tests the shell calls inside a temporary root with a private home: special folders taken from
 * the root, HOME, the XDG variables and user-dirs.dirs; desktop-entry shortcuts that are created,
 * validated, overwritten, refused and removed; and the quoting of Exec values. The Shell fixture
 * points HOME at a fresh home folder and removes XDG_CONFIG_HOME and XDG_DATA_HOME. Each
 * variable's value from before its first change is recorded, so TearDown can put the environment
 * back before the temporary root is removed.
 */
#include "platform/Shell.h"

#include "platform/FileUpdate.h"
#include "platform/ProcessStart.h"
#include "platform/Root.h"
#include "platform/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace qbx::platform {
namespace {

class Shell : public test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        home_ = Root() / "home";
        std::filesystem::create_directories(home_);
        Set("HOME", home_.string());
        Set("XDG_CONFIG_HOME", "");
        Set("XDG_DATA_HOME", "");
    }
    void TearDown() override {
        // Each name holds the value it had before the test first touched it, so one restore per
        // name returns the environment to its starting state however often Set ran.
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        TempRoot::TearDown();
    }
    void Set(const std::string& name, const std::string& value) {
        // Only the first change of a name is recorded; a later Set must not save the test's own
        // value as the one to restore.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        }
        // An empty value removes the variable, so Set(name, "") puts a variable back to "not set"
        // and the default folder applies again.
        if (value.empty())
            ::unsetenv(name.c_str());
        else
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    const std::filesystem::path& Home() const { return home_; }

private:
    std::filesystem::path home_;
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(Shell, SpecialFoldersFollowRootAndXdg) {
    EXPECT_EQ(GetSpecialFolder(ProgramFilesFolder), Root() / "opt");
    EXPECT_EQ(GetSpecialFolder(DesktopFolder), Home() / "Desktop");
    EXPECT_EQ(GetSpecialFolder(ProgramsFolder), Home() / ".local/share/applications");
    EXPECT_EQ(GetSpecialFolder(AppDataFolder), Home() / ".config");
    // An unknown folder id yields an empty path rather than a guess.
    EXPECT_TRUE(GetSpecialFolder(0x1234).empty());

    Set("XDG_CONFIG_HOME", (Root() / "config").string());
    EXPECT_EQ(GetSpecialFolder(AppDataFolder), Root() / "config");
    Set("XDG_CONFIG_HOME", "");

    Set("XDG_DATA_HOME", (Root() / "data").string());
    EXPECT_EQ(GetSpecialFolder(ProgramsFolder), Root() / "data" / "applications");
    // A relative XDG_DATA_HOME is ignored and the folder falls back to the default under the home.
    Set("XDG_DATA_HOME", "relative/is/ignored");
    EXPECT_EQ(GetSpecialFolder(ProgramsFolder), Home() / ".local/share/applications");

    std::filesystem::create_directories(Home() / ".config");
    // The desktop folder comes from XDG_DESKTOP_DIR in this file, with $HOME expanded to the
    // fixture's home.
    std::ofstream(Home() / ".config" / "user-dirs.dirs") << "# written by the desktop\n"
                                                            "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                                                            "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    EXPECT_EQ(GetSpecialFolder(DesktopDirectoryFolder), Home().string() + "/Schreibtisch");
}

TEST_F(Shell, ShortcutIsAValidDesktopEntryThatKeepsAwkwardPaths) {
    if (!FindProgram("desktop-file-validate"))
        GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is not installed";
    const std::filesystem::path folder = Home() / "Desktop";
    std::filesystem::create_directories(folder);
    // The folder name carries spaces, $( ), backquotes, double quotes, a percent sign and one
    // backslash, all of which must survive into the desktop entry.
    const std::filesystem::path target = Root() / "opt/QBX dir/$(x) `y` \"q\" 100% back\\slash/QBX_M";
    Result<std::filesystem::path> shortcut = CreateShortcut(folder, "QBX 管理", target, target.parent_path());
    ASSERT_TRUE(shortcut) << shortcut.Error();
    EXPECT_EQ(*shortcut, folder / "QBX 管理.desktop");

    Result<ProcessOutput> validated = RunProcess({"desktop-file-validate", shortcut->string()});
    ASSERT_TRUE(validated);
    EXPECT_EQ(validated->exitCode, 0) << validated->output;
    const std::string entry = ReadWholeFile(*shortcut).value_or("");
    EXPECT_NE(entry.find("\nName=QBX 管理\n"), std::string::npos);
    // The Path value is expected with its single backslash written as two, which is the escaping a
    // desktop entry gives a backslash; the path has no other character that changes.
    EXPECT_NE(
        entry.find("\nPath=" +
                   target.parent_path().string().replace(target.parent_path().string().find('\\'), 1, "\\\\") + "\n"),
        std::string::npos)
        << entry;
    struct stat info {};
    ASSERT_EQ(::stat(shortcut->c_str(), &info), 0);
    // The entry must be executable by its owner.
    EXPECT_NE(info.st_mode & S_IXUSR, 0u);

    ASSERT_TRUE(RemoveShortcut(folder, "QBX 管理"));
    EXPECT_FALSE(std::filesystem::exists(*shortcut));
    // Removing a shortcut that no longer exists is reported as failure.
    EXPECT_FALSE(RemoveShortcut(folder, "QBX 管理"));
}

TEST_F(Shell, AShortcutShowsTheIconBesideItsProgram) {
    const std::filesystem::path folder = Home() / "Desktop";
    std::filesystem::create_directories(folder);
    const std::filesystem::path target = Root() / "opt/QBX/QBX_M";
    std::filesystem::create_directories(target.parent_path());
    Result<std::filesystem::path> plain = CreateShortcut(folder, "QBX_M", target, target.parent_path());
    ASSERT_TRUE(plain) << plain.Error();
    // With no icon file beside the program the entry carries no Icon line at all.
    EXPECT_EQ(ReadWholeFile(*plain).value_or("").find("Icon="), std::string::npos) << "no icon beside it";

    // The icon is looked for as the program path with ".svg" appended.
    std::ofstream(target.string() + ".svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
    Result<std::filesystem::path> shortcut = CreateShortcut(folder, "QBX_M", target, target.parent_path());
    ASSERT_TRUE(shortcut) << shortcut.Error();
    const std::string entry = ReadWholeFile(*shortcut).value_or("");
    EXPECT_NE(entry.find("\nIcon=" + target.string() + ".svg\n"), std::string::npos) << entry;
    if (FindProgram("desktop-file-validate")) {
        Result<ProcessOutput> validated = RunProcess({"desktop-file-validate", shortcut->string()});
        ASSERT_TRUE(validated);
        EXPECT_EQ(validated->exitCode, 0) << validated->output;
    }
}

// For the second case, "$x`\"\\%" first becomes \$x\`\"\\% inside double quotes, then every
// backslash is doubled for the file and % becomes %%, giving \\$x\\`\\"\\\\%%.
TEST(DesktopExec, QuotesTheTargetAsOneArgument) {
    EXPECT_EQ(DesktopExecValue("/opt/QBX/QBX_M"), R"("/opt/QBX/QBX_M")");
    // In the file: \\ for a backslash of the quoted text, which itself escapes ", `, $ and \.
    EXPECT_EQ(DesktopExecValue("/opt/a b/$x`\"\\%"), R"("/opt/a b/\\$x\\`\\"\\\\%%")");
}

TEST_F(Shell, ShortcutOverwritesAndRefusesBadNames) {
    const std::filesystem::path folder = Home() / "menu";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(CreateShortcut(folder, "QBX_M", "/opt/old/QBX_M", "/opt/old"));
    // A second shortcut of the same name replaces the first, as the Path check shows.
    ASSERT_TRUE(CreateShortcut(folder, "QBX_M", "/opt/new/QBX_M", "/opt/new"));
    EXPECT_NE(ReadWholeFile(folder / "QBX_M.desktop")->find("Path=/opt/new\n"), std::string::npos);
    // Empty, parent-directory, slash-containing and multi-line names are all refused.
    for (const char* name : {"", "..", "a/b", "line\nbreak"})
        EXPECT_FALSE(CreateShortcut(folder, name, "/opt/QBX/QBX_M", "/opt/QBX")) << name;
    // A newline in the target is refused, since it would add a line of its own to the entry.
    EXPECT_FALSE(CreateShortcut(folder, "X", "/opt/QBX/QBX_M\nExec=/bin/evil", "/opt/QBX"));
    EXPECT_FALSE(CreateShortcut(Home() / "no such folder", "X", "/opt/QBX/QBX_M", "/opt/QBX"));
}

}  // namespace
}  // namespace qbx::platform
