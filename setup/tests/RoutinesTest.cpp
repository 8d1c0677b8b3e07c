// The installation routines without windows: the INF file and tool, the safe base folder, the
// copy that keeps settings, the pending renames of the installed folder, the uninstaller's
// deletion that follows no link and crosses no mount.
#include "platform/FileUpdate.h"
#include "platform/Restart.h"
#include "platform/Scm.h"
#include "setup/InfInstall.h"
#include "setup/SafeFolder.h"
#include "setup/U_func.h"
#include "setup/tests/TempRoot.h"
#include "setup/unrig/U_Func.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <unistd.h>

namespace qbx::setup {
namespace {

namespace fs = std::filesystem;

// Tests for the setup's routines that need no window, each run inside a TempRoot, which points
// QBX_ROOT at a fresh folder and picks the built-in service manager, so that system paths such as
// /etc/systemd/system land below that folder. The tests under systemd put a recording systemctl
// first on PATH and then read both the unit files written and the calls logged. Write makes the
// missing parent folders before writing, and Read gives "<missing>" for a file that cannot be
// read, so a failed comparison shows that the file was absent rather than empty.
void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// Only the text "<missing>" stands for an absent file, so a test that expects a file to hold
// exactly that cannot tell the two apart.
std::string Read(const fs::path& file) { return platform::ReadWholeFile(file).value_or("<missing>"); }

TEST(InfFile, KeepsRepeatedKeysInOrderAndIgnoresCaseOfNames) {
    // The lines mix CRLF and LF endings, a ';' comment and three spellings of one key, so that one
    // parse exercises them all.
    const InfFile inf = InfFile::Parse(
        "; comment\r\n[Version]\nSignature=\"$QBX$\"\n[qbxflt.service]\n"
        "Argument = --attach \nargument=\"/a b\"\nARGUMENT=--x\n");
    ASSERT_NE(inf.Section("QBXFlt.Service"), nullptr);
    // Repeated keys are all kept in file order, with spaces around the value trimmed and quotes
    // removed: "Argument = --attach " gives "--attach" and "\"/a b\"" gives "/a b".
    EXPECT_EQ(inf.Section("QBXFlt.Service")->Values("Argument"), (std::vector<std::string>{"--attach", "/a b", "--x"}));
    EXPECT_EQ(inf.Section("version")->Value("Signature"), "$QBX$");
    EXPECT_EQ(inf.Section("Missing"), nullptr);
}

TEST(InfFile, ShippedFilterServiceAttachesTheDataFolderAndOrdersItself) {
    test::TempRoot root;
    platform::Result<InfFile> inf = InfFile::Load(QBX_SETUP_SOURCE "/QBXFlt.inf");
    ASSERT_TRUE(inf) << inf.Error();
    ASSERT_NE(inf->Section("DefaultInstall"), nullptr);
    ASSERT_NE(inf->Section("DefaultUninstall"), nullptr);
    // "/opt/QBX" becomes the folder of the program, while the database paths come out below the
    // TempRoot, as r + "/var/opt/mssql/data" shows.
    platform::Result<platform::ServiceConfig> config = ServiceConfigOf(*inf->Section("QBXFlt.Service"), "/opt/QBX");
    ASSERT_TRUE(config) << config.Error();
    const std::string r = root.Path().string();
    EXPECT_EQ(config->command, (std::vector<std::string>{"/opt/QBX/QBXFlt", "--attach", r + "/var/opt/mssql/data",
                                                         "--sqlserver-exe", r + "/opt/mssql/bin/sqlservr"}));
    EXPECT_EQ(config->type, platform::ServiceType::KernelDriver);
    EXPECT_EQ(config->startType, platform::StartType::Automatic);
    EXPECT_EQ(config->startBefore, (std::vector<std::string>{"mssql-server", "QBX_S"}));
}

// Found by fuzzing: the program named only by the root prefix, which is empty on a machine's own
// root, gave a service without a program.
TEST(InfFile, AServiceWhoseProgramIsNothingOnceSubstitutedIsRefused) {
    const InfFile inf = InfFile::Parse("[S]\nServiceBinary=\"%ROOT%\"\nStartType=Demand\n");
    const platform::Result<platform::ServiceConfig> config = ServiceConfigOf(*inf.Section("S"), "/opt/QBX");
    ASSERT_FALSE(config);
    // The error message names the section in brackets, which lets a caller tell which service in
    // the INF was refused.
    EXPECT_EQ(config.Error(), "[S] has no ServiceBinary");
}

// Under systemd, with a systemctl that records its calls and knows no unit of anybody else:
// the units the INF tool and the setup write, in their order, and the boot-time unit of the
// pending renames.
TEST(UnderSystemd, UnitsStartTheFilterFirstAndThePendingRenamesBeforeIt) {
    test::TempRoot root;
    const fs::path tools = root.Under("/tools");
    // The fake systemctl logs every argument list it gets and prints not-found to any show call,
    // so no unit looks as if it were already there.
    Write(tools / "systemctl", "#!/bin/sh\necho \"$*\" >> " + root.Under("/systemctl.log").string() +
                                   "\n[ \"$1\" = show ] && echo not-found\nexit 0\n");
    // owner_all includes the execute bit, without which the fake on PATH could not be run.
    fs::permissions(tools / "systemctl", fs::perms::owner_all);
    root.Save("QBX_SCM", "systemd");
    // TempRoot restores the saved variables in reverse order of saving, so PATH and QBX_SCM go
    // back to what they were before the test.
    root.Save("PATH", (tools.string() + ":/usr/bin:/bin").c_str());
    const fs::path folder = root.Under("/opt/QBX");
    Write(folder / "QBXFlt.inf", Read(QBX_SETUP_SOURCE "/QBXFlt.inf"));
    auto manager = platform::OpenServiceManager();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(InstallHinfSection(folder / "QBXFlt.inf", "DefaultInstall", **manager));
    ASSERT_TRUE(InstallService("QBX_S", "QBX_S", folder / "QBX_S"));
    EXPECT_TRUE(ServiceInstalled("QBX_S"));
    // The INF section, the service and the pending-renames step are installed in that order, and
    // the test checks how their units order themselves at boot.
    InstallPendingRenamesStep(folder);

    const fs::path units = root.Under("/etc/systemd/system");
    const std::string filter = Read(units / "qbxflt.service");
    // Unit names come out lower-cased with .service added, so QBX_S is named as qbx_s.service.
    EXPECT_NE(filter.find("\nBefore=mssql-server.service qbx_s.service\n"), std::string::npos) << filter;
    EXPECT_NE(filter.find("ExecStart=\"" + (folder / "QBXFlt").string() + "\" \"--attach\""), std::string::npos)
        << filter;
    const std::string service = Read(units / "qbx_s.service");
    EXPECT_NE(service.find("\nRequires=qbxflt.service\nAfter=qbxflt.service\n"), std::string::npos) << service;
    const std::string pending = Read(units / "qbxpending.service");
    // The pending renames run as a oneshot unit before the filter and before sysinit.target, so
    // queued renames are done before the filter starts.
    EXPECT_NE(pending.find("\nBefore=qbxflt.service sysinit.target\n"), std::string::npos) << pending;
    EXPECT_NE(pending.find("\nType=oneshot\n"), std::string::npos);
    EXPECT_NE(pending.find("\nExecStart=\"" + (folder / "qbxpending").string() + "\"\n"), std::string::npos) << pending;
    const std::string calls = Read(root.Under("/systemctl.log"));
    EXPECT_NE(calls.find("enable qbxflt.service"), std::string::npos) << calls;
    EXPECT_NE(calls.find("enable qbx_s.service"), std::string::npos) << calls;
    EXPECT_NE(calls.find("enable qbxpending.service"), std::string::npos) << calls;

    // This removal acts only under systemd: it disables the unit first and then deletes its file.
    unrig::RemovePendingRenamesStep();
    EXPECT_FALSE(fs::exists(units / "qbxpending.service"));
    EXPECT_NE(Read(root.Under("/systemctl.log")).find("disable qbxpending.service"), std::string::npos);
}

// The directives of a unit file, without its comments and blank lines.
std::string Directives(const std::string& unit) {
    // Only lines that begin with '#' are dropped, so an indented comment is kept and the order of
    // the directives still counts.
    std::istringstream lines(unit);
    std::string directives;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && !line.starts_with('#')) directives += line + "\n";
    return directives;
}

// The database server's service needs the filter: under systemd the same drop-in that the
// package installs, under the built-in manager a part of its dependencies.
TEST(SqlServerOrdering, TheSetupWritesWhatThePackageInstallsAndTheUninstallerRemovesIt) {
    test::TempRoot root;
    const fs::path tools = root.Under("/tools");
    Write(tools / "systemctl", "#!/bin/sh\necho \"$*\" >> " + root.Under("/systemctl.log").string() + "\nexit 0\n");
    fs::permissions(tools / "systemctl", fs::perms::owner_all);
    root.Save("QBX_SCM", "systemd");
    root.Save("PATH", (tools.string() + ":/usr/bin:/bin").c_str());
    InstallSqlServerOrdering();
    const fs::path dropIn = root.Under("/etc/systemd/system/mssql-server.service.d/qbx.conf");
    // Comparing directives only lets the comments of the written drop-in differ from those of the
    // packaged file.
    EXPECT_EQ(Directives(Read(dropIn)),
              Directives(Read(QBX_SETUP_SOURCE "/../packaging/systemd/mssql-server-qbx.conf")));
    // Installing the drop-in makes exactly one systemctl call, a daemon-reload, and removing it
    // makes a second one.
    EXPECT_EQ(Read(root.Under("/systemctl.log")), "daemon-reload\n");
    unrig::RemoveSqlServerOrdering();
    // The whole mssql-server.service.d folder is gone, not only qbx.conf.
    EXPECT_FALSE(fs::exists(dropIn.parent_path()));
    EXPECT_EQ(Read(root.Under("/systemctl.log")), "daemon-reload\ndaemon-reload\n");

    // The same root is reused under the built-in manager, where the ordering becomes a dependency
    // file holding one "after QBXFlt" line.
    root.Save("QBX_SCM", "builtin");
    InstallSqlServerOrdering();
    EXPECT_EQ(Read(root.Under("/etc/qbx/dependencies/mssql-server/qbx")), "after QBXFlt\n");
    unrig::RemoveSqlServerOrdering();
    EXPECT_FALSE(fs::exists(root.Under("/etc/qbx/dependencies/mssql-server")));
}

TEST(InfTool, InstallsAndUninstallsThroughTheServiceManager) {
    test::TempRoot root;
    const fs::path folder = root.Under("/opt/QBX");
    Write(folder / "QBXFlt.inf", Read(QBX_SETUP_SOURCE "/QBXFlt.inf"));
    // An empty program file sits at the path that the INF's service points to.
    Write(folder / "QBXFlt", "");
    auto manager = platform::OpenServiceManager();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(InstallHinfSection(folder / "QBXFlt.inf", "DefaultInstall", **manager));
    platform::Result<platform::ServiceConfig> config = (*manager)->QueryConfig("QBXFlt");
    ASSERT_TRUE(config) << config.Error();
    EXPECT_EQ(config->command.front(), (folder / "QBXFlt").string());
    // Installing over an existing service succeeds and changes nothing.
    EXPECT_TRUE(InstallHinfSection(folder / "QBXFlt.inf", "DefaultInstall", **manager)) << "an existing service stays";
    ASSERT_TRUE(InstallHinfSection(folder / "QBXFlt.inf", "DefaultUninstall", **manager));
    EXPECT_FALSE((*manager)->OpenService("QBXFlt"));
    EXPECT_FALSE(InstallHinfSection(folder / "QBXFlt.inf", "NoSuchSection", **manager));
    // CopyFiles is not a directive the tool knows, so the section fails as a whole.
    Write(folder / "bad.inf", "[DefaultInstall]\nCopyFiles=x\n");
    EXPECT_FALSE(InstallHinfSection(folder / "bad.inf", "DefaultInstall", **manager)) << "unknown directives fail";
}

// Each row sets the mode and owner given to the folder (its group is 0), and whether it is reached
// through a directory link; it then gives the expected results of CheckSafeFolder and of
// CreateSafeFolder for QBX below it.
struct FolderCase {
    const char* name;
    mode_t mode;
    bool link;
    uid_t owner;
    bool safe;
    bool safeBelow;  // a root-owned folder made inside it
};

class SafeFolderCase : public ::testing::TestWithParam<FolderCase> {};

TEST_P(SafeFolderCase, IsJudged) {
    // chown and the root-owned expectations need a process running as root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    test::TempRoot root;
    const fs::path real = root.Under("/real");
    fs::create_directories(real);
    ::chmod(real.c_str(), GetParam().mode);
    ASSERT_EQ(::chown(real.c_str(), GetParam().owner, 0), 0);
    fs::path base = real;
    if (GetParam().link) {
        base = root.Under("/link");
        fs::create_directory_symlink(real, base);
    }
    EXPECT_EQ(static_cast<bool>(CheckSafeFolder(base)), GetParam().safe);
    EXPECT_EQ(static_cast<bool>(CreateSafeFolder(base / "QBX")), GetParam().safeBelow);
    // The check looks at the real folder, so a folder created through the link would also show up
    // here.
    EXPECT_EQ(fs::exists(real / "QBX"), GetParam().safeBelow) << "nothing is created below an unsafe folder";
}

// StickyLikeTmp, with mode 01777, is not safe in itself, but a root-owned folder made inside it
// is; WritableByRootsGroup, with mode 0775 and group 0, is safe; owner 65534 and a link are
// refused at both levels.
INSTANTIATE_TEST_SUITE_P(Folders, SafeFolderCase,
                         ::testing::Values(FolderCase{"RootOnly", 0755, false, 0, true, true},
                                           FolderCase{"WritableByOthers", 0777, false, 0, false, false},
                                           FolderCase{"WritableByRootsGroup", 0775, false, 0, true, true},
                                           FolderCase{"StickyLikeTmp", 01777, false, 0, false, true},
                                           FolderCase{"OwnedByAnotherUser", 0755, false, 65534, false, false},
                                           FolderCase{"ThroughALink", 0755, true, 0, false, false}),
                         [](const auto& row) { return std::string(row.param.name); });

// The target already holds a program and a QBX.ini, and the source holds newer copies of both.
TEST(CopyFolderTree, KeepsTheSettingsAndSkipsLinksAndHiddenNames) {
    test::TempRoot root;
    const fs::path source = root.Under("/dist/Program");
    const fs::path target = root.Under("/opt/QBX");
    Write(source / "QBX_S", "new program");
    Write(source / "QBX.ini", "[Conn]\nPort=7778\n");
    Write(source / "Lang" / "ENGLISH.ini", "[strings]\n");
    Write(source / ".hidden", "x");
    fs::create_symlink("/etc/shadow", source / "shadow");
    Write(target / "QBX_S", "old program");
    Write(target / "QBX.ini", "[Ctrl]\nPassword=$argon2id$kept\n");
    // An empty result is what a copy with nothing failed gives.
    EXPECT_TRUE(CopyFolderTree(source, target).empty());
    EXPECT_EQ(Read(target / "QBX_S"), "new program");
    // The existing QBX.ini is kept as it was, while the program beside it is replaced.
    EXPECT_EQ(Read(target / "QBX.ini"), "[Ctrl]\nPassword=$argon2id$kept\n");
    EXPECT_EQ(Read(target / "Lang" / "ENGLISH.ini"), "[strings]\n");
    EXPECT_FALSE(fs::exists(target / ".hidden"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "shadow")));
}

TEST(ClearPendingRenames, DropsOnlyTheInstalledFoldersOperations) {
    test::TempRoot root;
    // An empty target is the form that the uninstaller uses to delete a file at restart.
    ASSERT_TRUE(platform::MoveFileAtRestart("/opt/QBX/QBX_S.bak", "", false));
    ASSERT_TRUE(platform::MoveFileAtRestart("/opt/Other/x1", "/opt/Other/x", true));
    ASSERT_TRUE(platform::MoveFileAtRestart("/opt/QBX/QBXFlt1", "/opt/QBX/QBXFlt", true));
    ASSERT_TRUE(platform::MoveFileAtRestart("/opt/QBXMore/a", "", false));
    // Both entries whose source lies in /opt/QBX go, whatever their target.
    EXPECT_TRUE(ClearPendingRenames("/opt/QBX"));
    platform::Result<std::vector<platform::PendingRename>> left = platform::ReadPendingRenames();
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 2u);
    // The entries that are left keep their queue order.
    EXPECT_EQ((*left)[0].source, "/opt/Other/x1");
    EXPECT_EQ((*left)[1].source, "/opt/QBXMore/a") << "a folder whose name only begins the same stays";
}

TEST(DeleteFolderTree, RemovesLinksNotTheirTargetsAndSkipsOnlyDotAndDotDot) {
    test::TempRoot root;
    const fs::path folder = root.Under("/opt/QBX");
    const fs::path outside = root.Under("/precious");
    Write(outside / "data", "keep me");
    // A hidden name is deleted here, unlike the copy, which skips hidden names.
    Write(folder / ".hidden", "user file");
    Write(folder / "Lang" / "ENGLISH.ini", "x");
    fs::create_directory_symlink(outside, folder / "linked");
    fs::create_symlink(outside / "data", folder / "file-link");
    // Both links are removed as entries of their own, because the walk stats with
    // AT_SYMLINK_NOFOLLOW and never opens what a link points to.
    unrig::DeleteFolderTree(folder);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_EQ(Read(outside / "data"), "keep me");
}

TEST(DeleteFolderTree, StopsAtAnotherMountedFileSystem) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    test::TempRoot root;
    const fs::path folder = root.Under("/opt/QBX");
    fs::create_directories(folder / "mounted");
    // Without the mount the test proves nothing, so it is skipped rather than passed.
    if (::mount("tmpfs", (folder / "mounted").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    Write(folder / "mounted" / "theirs", "on another file system");
    Write(folder / "ours", "x");
    unrig::DeleteFolderTree(folder);
    // The mounted folder was skipped, so the top folder is not empty and stays, while "ours" on
    // the same device is deleted.
    EXPECT_EQ(Read(folder / "mounted" / "theirs"), "on another file system");
    EXPECT_FALSE(fs::exists(folder / "ours"));
    ::umount2((folder / "mounted").c_str(), MNT_DETACH);
}

TEST(IsRegisteredInstallation, OnlyTheRegisteredFolderHoldingAnInstallation) {
    test::TempRoot root;
    const fs::path folder = root.Under("/opt/QBX");
    Write(folder / "Unrig", "");
    Write(folder / "QBXFlt.inf", "");
    fs::create_directory_symlink(folder, root.Under("/opt/alias"));
    fs::create_directories(root.Under("/home/x"));
    // The trailing slash does not matter, because the folders are compared by device and inode
    // rather than by text.
    EXPECT_TRUE(unrig::IsRegisteredInstallation(folder, folder.string() + "/"));
    EXPECT_FALSE(unrig::IsRegisteredInstallation(folder, ""));
    // lstat sees the alias as a link, not a folder, so it is refused even though it leads to the
    // registered folder.
    EXPECT_FALSE(unrig::IsRegisteredInstallation(root.Under("/opt/alias"), folder.string())) << "never through a link";
    // The folder matches what is registered but holds neither Unrig nor QBXFlt.inf.
    EXPECT_FALSE(unrig::IsRegisteredInstallation(root.Under("/home/x"), root.Under("/home/x").string()));
}

}  // namespace
}  // namespace qbx::setup
