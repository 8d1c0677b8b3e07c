// QBX_Setup and Unrig driven headless: a distribution made by scripts/dist is installed into a
// temporary root, the system runs from the installed folder and protects a file, and the
// uninstaller takes it all away but the key material. Message boxes are answered by a hook;
// the password and passphrase dialogs by a timer that types into them.
#include "localization/LangStrings.h"
#include "localization/MessageBoxes.h"
#include "localization/MessageKeys.h"
#include "platform/FileUpdate.h"
#include "platform/NamedMutex.h"
#include "platform/ProcessStart.h"
#include "platform/Profile.h"
#include "platform/Restart.h"
#include "platform/ProgramFolder.h"
#include "platform/Scm.h"
#include "setup/U_InstMain.h"
#include "setup/U_NewSecret.h"
#include "setup/U_UninstMain.h"
#include "setup/U_func.h"
#include "setup/tests/TempRoot.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <sys/mount.h>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qbx::setup {
namespace {

namespace fs = std::filesystem;
namespace key = localization::key;
using localization::MessageAnswer;
using localization::MessageBoxShown;
using localization::MessageKind;
using localization::SetMessageBoxHook;

// The texts the dialog timer types, in this order: first the administrator password, then the
// backup passphrase.
constexpr std::string_view Password = "first admin password";
constexpr std::string_view BackupPassphrase = "backup passphrase 1";

// Binds a loopback TCP socket to port 0 so the kernel picks an unused port, reads the port back
// with getsockname, then closes the socket. The port is known to be free only at that moment; it
// is written into the distribution's QBX.ini.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The process's collected output, or its error wrapped in angle brackets. Assertions that expect
// "" or a fixed text therefore fail visibly when the process could not run.
std::string Output(const std::vector<std::string>& argv) {
    platform::Result<platform::ProcessOutput> ran = platform::RunProcess(argv);
    return ran ? ran->output : "<" + ran.Error() + ">";
}

// Lowercase hex, two digits per byte with the high nibble first: bytes 0x0A 0xFF give "0aff". This
// matches od's x1 output once spaces and newlines are removed.
std::string Hex(std::string_view bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        hex += Digits[static_cast<unsigned char>(c) >> 4];
        hex += Digits[static_cast<unsigned char>(c) & 15];
    }
    return hex;
}

// Looks for the folder as a space-delimited field in /proc/self/mounts, so /data does not match
// /data2; an unreadable mounts file reads as not mounted.
bool Mounted(const fs::path& folder) {
    return platform::ReadWholeFile("/proc/self/mounts").value_or("").find(" " + folder.string() + " ") !=
           std::string::npos;
}

// For each test, builds a fresh distribution in a temporary root and answers message boxes, the
// backup file choice and the secret dialogs without a user. Afterwards it removes both services
// and the data mount.
class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped rather than failed when the test does not run as root.
        if (::geteuid() != 0) GTEST_SKIP() << "the setup installs as root";
        dist_ = root_.Path() / "dist";
        // The dist script's output is kept so a failed assertion shows why the distribution is
        // missing.
        const std::string made =
            Output({QBX_SOURCE_DIR "/scripts/dist", "--build", QBX_BUILD_DIR, "--out", dist_.string()});
        ASSERT_TRUE(fs::exists(dist_ / "Program" / "QBX_S")) << made;
        // A language choice in the distribution; the first test checks that it is not carried into
        // the installed Lang folder.
        std::ofstream(dist_ / "Lang" / "Lang.ini") << "[Default]\nLanguage=ENGLISH\n";
        // The settings to install: a loopback server on a port found free just now, listening on
        // loopback, with Lock=0.
        std::ofstream(dist_ / "Program" / "QBX.ini")
            << "[Conn]\nServer=127.0.0.1\nPort=" << FreePort() << "\nListenAddress=127.0.0.1\n[Ctrl]\nLock=0\n";
        // The program folder is pointed at the distribution before the language strings are
        // loaded.
        platform::SetProgramFolder(dist_);
        localization::LoadLangStrings();
        // Every message box goes to Answer instead of the screen, and the backup file dialog
        // always returns Backup().
        SetMessageBoxHook([this](const MessageBoxShown& box) { return Answer(box); });
        SetBackupFileChoice([this](QWidget*) { return QString::fromStdString(Backup().string()); });
        // Every 50 ms the timer fills any visible secret dialog; it fires inside the event loops
        // those dialogs run.
        secretTimer_.setInterval(50);
        QObject::connect(&secretTimer_, &QTimer::timeout, [this] { AnswerSecretDialog(); });
        secretTimer_.start();
    }

    void TearDown() override {
        // The hooks are reset first. Then both services are stopped and deleted with the
        // distribution's qbxsc whether or not the test installed them, and the output is ignored.
        SetMessageBoxHook({});
        SetBackupFileChoice({});
        for (const char* service : {"QBX_S", "QBXFlt"}) {
            Output({(dist_ / "Program" / "qbxsc").string(), "stop", service});
            Output({(dist_ / "Program" / "qbxsc").string(), "delete", service});
        }
        // A data folder still mounted is detached lazily so the temporary root can be cleaned up.
        if (Mounted(Data())) ::umount2(Data().c_str(), MNT_DETACH);
    }

    // The key of the box's body, answered as answers_ says (Yes for questions otherwise).
    MessageAnswer Answer(const MessageBoxShown& box) {
        // The key is found by comparing the whole body with each listed string in the loaded
        // language; a body matching none is recorded as its own text.
        const std::string body = box.text.toStdString();
        std::string shownKey = body;
        for (const std::string_view name :
             {key::running,        key::NoAdmin,    key::LoadPriv, key::OSUpdate,   key::NOSQLSvc,   key::registerfalse,
              key::instfalse,      key::SetConFal,  key::InstMSuc, key::InstSvcFal, key::InstDrvFal, key::InstSuc,
              key::UnInstFileMiss, key::UnsafePath, key::KeyFal,   key::PWFal,      key::KeyBackup,  key::KeyBackupSuc,
              key::KeyBackupFal,   key::UninstSuc,  key::DelKey})
            if (body == localization::GetLangString(name)) shownKey = name;
        // The success text directly followed by the restart notice is recorded under the combined
        // name "InstSuc+InstRestart".
        if (body == localization::GetLangString(key::InstSuc) + localization::GetLangString(key::InstRestart))
            shownKey = "InstSuc+InstRestart";
        // Every box is recorded in order; the tests compare whole sequences.
        boxes_.push_back(shownKey);
        const auto answer = answers_.find(shownKey);
        if (answer != answers_.end()) return answer->second;
        // Without an entry in answers_, questions get Yes and all other boxes Ok.
        return box.kind == MessageKind::Question ? MessageAnswer::Yes : MessageAnswer::Ok;
    }

    // Only visible TFrm_NewSecret windows are filled. Each takes the next queued text into both
    // fields, so the two entries always match, and then its OK button is pressed. Once the queue
    // is empty, dialogs stay open.
    void AnswerSecretDialog() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<TFrm_NewSecret*>(widget);
            if (dialog == nullptr || !dialog->isVisible() || secrets_.empty()) continue;
            const QString secret = QString::fromStdString(std::string(secrets_.front()));
            secrets_.pop_front();
            dialog->findChild<QLineEdit*>("EdFirst")->setText(secret);
            dialog->findChild<QLineEdit*>("EdSecond")->setText(secret);
            dialog->findChild<QPushButton*>("BtOk")->click();
        }
    }

    fs::path Target() const { return root_.Under("/opt/QBX"); }
    fs::path Data() const { return root_.Under("/var/opt/mssql/data"); }
    fs::path StandIn() const { return root_.Under("/opt/mssql/bin/sqlservr"); }
    fs::path Backup() const { return root_.Path() / "backup.key"; }

    // The database server's stand-in where the filter trusts it, and plain demo files.
    void InstallSqlServer() {
        fs::create_directories(StandIn().parent_path());
        fs::create_directories(Data());
        fs::copy_file(SQLSERVR, StandIn());
        ::chmod(StandIn().c_str(), 0755);
        // Runs the demo-files program on the data folder; the tests read demo.mdf from it.
        Output({QBXDEMO_FILES, Data().string()});
        // The filter host trusts the stand-in when it runs as root, where it knows service accounts.
        if (Output({(dist_ / "Program" / "QBXFlt").string(), "--help"}).find("--sqlserver-user") != std::string::npos)
            std::ofstream(dist_ / "Program" / "QBXFlt.inf", std::ios::app)
                << "Argument=--sqlserver-user\nArgument=root\n";
    }

    // A setup window on the distribution with the base folder <root>/opt; the installation lands
    // in the QBX subfolder, Target().
    std::unique_ptr<TFrm_InstMain> Window() {
        auto window = std::make_unique<TFrm_InstMain>(dist_);
        window->findChild<QLineEdit*>("EdPath")->setText(QString::fromStdString(root_.Under("/opt").string()));
        return window;
    }

    test::TempRoot root_;
    fs::path dist_;
    std::vector<std::string> boxes_;
    // Per-key overrides of Answer's default, set by each test before it clicks.
    std::map<std::string, MessageAnswer> answers_;
    // Consumed front to back by AnswerSecretDialog; a first install with a backup uses both
    // entries.
    std::deque<std::string_view> secrets_{Password, BackupPassphrase};
    QTimer secretTimer_;
};

TEST_F(SetupTest, InstallsRunsProtectsAndUninstallsLeavingOnlyTheKeptKey) {
    InstallSqlServer();
    // The first 64 bytes of demo.mdf, read before any filter is installed.
    const std::string plainHeader = platform::ReadWholeFile(Data() / "demo.mdf").value().substr(0, 64);
    const fs::path home = root_.Path() / "home";
    // HOME names a folder that is never created; the later check on it shows that no shortcut went
    // into root's home.
    root_.Save("HOME", home.c_str());

    // Expected sequence: the backup question (answered Yes by default), the backup confirmation,
    // then success. The password and passphrase come from the timer.
    Window()->BtInstClick();
    EXPECT_EQ(boxes_, (std::vector<std::string>{key::KeyBackup.data(), key::KeyBackupSuc.data(), key::InstSuc.data()}));

    // The tree, settings private to root, no language choice carried over.
    for (const char* file : {"QBX_S", "QBXFlt", "Unrig", "qbxsc", "qbxpending", "qbxinf", "QBX.ini", "QBXFlt.inf",
                             "Lang/ENGLISH.ini", "Lang/CHINESE_SIMPLIFIED.ini"})
        EXPECT_TRUE(fs::is_regular_file(Target() / file)) << file;
    EXPECT_FALSE(fs::exists(Target() / "Lang" / "Lang.ini"));
    struct stat settings {};
    ASSERT_EQ(::stat((Target() / "QBX.ini").c_str(), &settings), 0);
    // Mode 0600 is what SecureSettingsFile sets on the installed settings.
    EXPECT_EQ(settings.st_mode & 0777, 0600u);
    // The registry value, the two services and their order.
    EXPECT_EQ(ReadInstallPath(), Target().string() + "/");
    auto manager = platform::OpenServiceManager();
    ASSERT_TRUE(manager);
    platform::Result<platform::ServiceConfig> service = (*manager)->QueryConfig("QBX_S");
    platform::Result<platform::ServiceConfig> filter = (*manager)->QueryConfig("QBXFlt");
    ASSERT_TRUE(service && filter);
    EXPECT_EQ(service->command, std::vector<std::string>{(Target() / "QBX_S").string()});
    EXPECT_EQ(service->startType, platform::StartType::Automatic);
    EXPECT_EQ(service->dependencies, std::vector<std::string>{"QBXFlt"});
    // The filter's startBefore names the services it must precede: the database server's and
    // QBX_S.
    EXPECT_EQ(filter->startBefore, (std::vector<std::string>{"mssql-server", "QBX_S"}));
    EXPECT_EQ(filter->command.front(), (Target() / "QBXFlt").string());
    // System-wide shortcuts, none in root's home.
    EXPECT_TRUE(fs::exists(root_.Under("/etc/skel/Desktop/QBX Console.desktop")));
    EXPECT_TRUE(fs::exists(root_.Under("/usr/share/applications/QBX/QBX Console.desktop")));
    EXPECT_TRUE(fs::exists(root_.Under("/usr/share/applications/QBX/Uninstall QBX.desktop")));
    EXPECT_FALSE(fs::exists(home));
    // Key material, the password's hash, the backup.
    struct stat keyFile {};
    ASSERT_EQ(::stat(root_.Under("/etc/qbx/keymaterial").c_str(), &keyFile), 0);
    EXPECT_EQ(keyFile.st_mode & 0777, 0600u);
    const std::string hash = platform::ReadProfileString(Target() / "QBX.ini", "Ctrl", "Password", "");
    // The password is stored as an Argon2id hash string, with no plain text in it.
    EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;
    EXPECT_EQ(hash.find(Password), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(Backup()));

    // The system runs from the installed folder: the stand-in reads plain, od the stored bytes.
    std::string served;
    for (int attempt = 0; attempt < 100 && served != plainHeader; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        served = Output({StandIn().string(), "read", (Data() / "demo.mdf").string(), "0", "64"});
    }
    EXPECT_EQ(served, plainHeader);
    // od prints the 64 stored bytes as hex pairs. With spaces and newlines erased that is 128
    // characters, which are compared with Hex of the plain header to show that the bytes on disk
    // differ.
    std::string stored = Output({"od", "-A", "n", "-v", "-t", "x1", "-N", "64", (Data() / "demo.mdf").string()});
    std::erase_if(stored, [](char c) { return c == ' ' || c == '\n'; });
    ASSERT_EQ(stored.size(), 128u) << stored;
    EXPECT_NE(stored, Hex(plainHeader)) << "od sees the stored, enciphered bytes";

    // The uninstaller, keeping the key.
    boxes_.clear();
    // Declining key deletion keeps the key material.
    answers_[key::DelKey.data()] = MessageAnswer::No;
    TFrm_UninstMain(Target()).BtYesClick();
    EXPECT_EQ(boxes_, (std::vector<std::string>{key::DelKey.data(), key::UninstSuc.data()}));
    // symlink_status, so even a leftover link at the installed path would fail the check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Target())));
    EXPECT_EQ(ReadInstallPath(), "");
    EXPECT_FALSE((*manager)->OpenService("QBX_S"));
    EXPECT_FALSE((*manager)->OpenService("QBXFlt"));
    EXPECT_FALSE(Mounted(Data()));
    EXPECT_FALSE(fs::exists(root_.Under("/usr/share/applications/QBX")));
    EXPECT_FALSE(fs::exists(root_.Under("/etc/skel/Desktop/QBX Console.desktop")));
    EXPECT_TRUE(fs::exists(root_.Under("/etc/qbx/keymaterial")));
    // Nothing else of the installation is left: only the key, the machine's registry store,
    // what the test itself put there and the run-time folder (gone at the next start).
    std::vector<std::string> left;
    for (auto entry = fs::recursive_directory_iterator(root_.Path()); entry != fs::recursive_directory_iterator();
         ++entry) {
        const std::string relative = fs::relative(entry->path(), root_.Path()).string();
        if (relative == "dist" || relative == "opt/mssql" || relative == "var/opt/mssql" || relative == "run") {
            entry.disable_recursion_pending();
            continue;
        }
        // Folders themselves do not count, only files left behind.
        if (!entry->is_directory()) left.push_back(relative);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"backup.key", "etc/qbx/keymaterial", "etc/qbx/registry"}));
}

// The built-in manager's start after an installation: the filter's program, left for
// replacement at the restart, is replaced before anything starts; the filter attaches the data
// folder before the database server's service starts (the part the setup laid onto it). The
// uninstaller takes the part away again.
TEST_F(SetupTest, AtTheManagersStartRenamesGoFirstAndTheDatabaseServerWaitsForTheFilter) {
    InstallSqlServer();
    const std::string plainHeader = platform::ReadWholeFile(Data() / "demo.mdf").value().substr(0, 64);
    // Declining the backup skips the passphrase dialog; the passphrase stays unused in the queue.
    answers_[key::KeyBackup.data()] = MessageAnswer::No;
    Window()->BtInstClick();
    ASSERT_EQ(boxes_, (std::vector<std::string>{key::KeyBackup.data(), key::InstSuc.data()}));
    // The database server's first open through the filter protects the file.
    std::string served;
    for (int attempt = 0; attempt < 100 && served != plainHeader; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        served = Output({StandIn().string(), "read", (Data() / "demo.mdf").string(), "0", "64"});
    }
    ASSERT_EQ(served, plainHeader);
    const fs::path qbxsc = Target() / "qbxsc";
    // Both services are stopped; the data folder's mount goes with the filter.
    for (const char* service : {"QBX_S", "QBXFlt"}) ASSERT_EQ(Output({qbxsc.string(), "stop", service}), "") << service;
    ASSERT_FALSE(Mounted(Data()));
    ASSERT_NE(Output({StandIn().string(), "read", (Data() / "demo.mdf").string(), "0", "64"}), plainHeader)
        << "without the filter even the database server reads the stored bytes";

    // The database server: notes whether its data folder is attached as it starts, then runs on.
    const fs::path log = root_.Under("/var/log/qbx/mssql-server.log");
    // A database server service whose shell writes "attached" or "bare", depending on whether the
    // data folder is in the mount table at its start, then sleeps. Its line is read back from the
    // log path below.
    ASSERT_EQ(
        Output({qbxsc.string(), "create", "mssql-server", "--start", "auto", "--", "/bin/sh", "-c",
                "grep -q \" $0 \" /proc/self/mounts && echo attached || echo bare; exec sleep 60", Data().string()}),
        "");
    // The filter's program in use, replaced at the restart; until then a broken one.
    fs::copy_file(Target() / "QBXFlt", Target() / "QBXFlt1");
    std::ofstream(Target() / "QBXFlt", std::ios::trunc) << "broken\n";
    ASSERT_TRUE(platform::MoveFileAtRestart((Target() / "QBXFlt1").string(), (Target() / "QBXFlt").string(), true));

    // qbxsc boot stands in for the restart: the pending moves first, then the automatic services.
    const std::string booted = Output({qbxsc.string(), "boot"});
    EXPECT_EQ(booted, "");
    EXPECT_FALSE(fs::exists(Target() / "QBXFlt1"));
    EXPECT_TRUE(Mounted(Data()));
    for (const char* service : {"QBXFlt", "QBX_S", "mssql-server"})
        EXPECT_EQ(Output({qbxsc.string(), "query", service}), std::string(service) + " 4 RUNNING\n");
    // Waits up to 100 × 50 ms for the service's first line to appear in its log.
    const auto seenAtStart = [&log] {
        std::string seen;
        for (int attempt = 0; attempt < 100 && seen.empty(); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            seen = platform::ReadWholeFile(log).value_or("");
        }
        return seen;
    };
    EXPECT_EQ(seenAtStart(), "attached\n") << "the database server started only once its folder was attached";
    // And the protection works from the replaced filter program.
    served.clear();
    for (int attempt = 0; attempt < 100 && served != plainHeader; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        served = Output({StandIn().string(), "read", (Data() / "demo.mdf").string(), "0", "64"});
    }
    EXPECT_EQ(served, plainHeader);

    // Started on its own, the database server's service starts the filter first.
    for (const char* service : {"mssql-server", "QBX_S", "QBXFlt"})
        ASSERT_EQ(Output({qbxsc.string(), "stop", service}), "") << service;
    // The log is removed so that the next read shows only the new start's line.
    fs::remove(log);
    // Only the database server's service is started; the filter must come up with it through the
    // dependency part.
    EXPECT_EQ(Output({qbxsc.string(), "start", "mssql-server"}), "");
    EXPECT_EQ(Output({qbxsc.string(), "query", "QBXFlt"}), "QBXFlt 4 RUNNING\n");
    EXPECT_EQ(seenAtStart(), "attached\n");
    EXPECT_EQ(Output({qbxsc.string(), "stop", "mssql-server"}), "");
    EXPECT_EQ(Output({qbxsc.string(), "delete", "mssql-server"}), "");

    answers_[key::DelKey.data()] = MessageAnswer::No;
    TFrm_UninstMain(Target()).BtYesClick();
    // The uninstaller removed the dependency part laid on the database server's service.
    EXPECT_FALSE(fs::exists(root_.Under("/etc/qbx/dependencies/mssql-server")));
}

TEST_F(SetupTest, AReinstallKeepsSettingsPasswordAndKeyAndTheUninstallerMayDeleteTheKey) {
    InstallSqlServer();
    answers_[key::KeyBackup.data()] = MessageAnswer::No;
    Window()->BtInstClick();
    ASSERT_EQ(boxes_, (std::vector<std::string>{key::KeyBackup.data(), key::InstSuc.data()}));
    const std::string keyMaterial = platform::ReadWholeFile(root_.Under("/etc/qbx/keymaterial")).value_or("");
    const std::string hash = platform::ReadProfileString(Target() / "QBX.ini", "Ctrl", "Password", "");
    // A marker in the installed settings shows that the second install keeps QBX.ini rather than
    // copying over it.
    ASSERT_TRUE(platform::WriteProfileString(Target() / "QBX.ini", "Conn", "Marker", "kept"));

    boxes_.clear();
    // With key material present and a password stored, the reinstall shows only its success
    // message.
    Window()->BtInstClick();
    EXPECT_EQ(boxes_, std::vector<std::string>{key::InstSuc.data()}) << "no new key, no password asked";
    EXPECT_EQ(platform::ReadWholeFile(root_.Under("/etc/qbx/keymaterial")).value_or(""), keyMaterial);
    EXPECT_EQ(platform::ReadProfileString(Target() / "QBX.ini", "Ctrl", "Password", ""), hash);
    EXPECT_EQ(platform::ReadProfileString(Target() / "QBX.ini", "Conn", "Marker", ""), "kept");

    boxes_.clear();
    answers_[key::DelKey.data()] = MessageAnswer::Yes;
    TFrm_UninstMain(Target()).BtYesClick();
    EXPECT_EQ(boxes_, (std::vector<std::string>{key::DelKey.data(), key::UninstSuc.data()}));
    EXPECT_FALSE(fs::exists(root_.Under("/etc/qbx/keymaterial")));
    EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(SetupTest, UninstallerDeletesNoFolderButTheRegisteredInstallation) {
    // A folder that looks like an installation (an uninstaller, an INF and a database file) while
    // another folder is registered; the uninstaller run from it reports success but removes
    // neither.
    const fs::path elsewhere = root_.Under("/srv/data");
    fs::create_directories(elsewhere);
    for (const char* file : {"Unrig", "QBXFlt.inf", "precious.mdf"}) std::ofstream(elsewhere / file) << "x";
    fs::create_directories(Target());
    WriteInstallPath(Target().string() + "/");
    TFrm_UninstMain(elsewhere).BtYesClick();
    EXPECT_EQ(boxes_, std::vector<std::string>{key::UninstSuc.data()});
    EXPECT_TRUE(fs::exists(elsewhere / "precious.mdf"));
    EXPECT_TRUE(fs::exists(Target())) << "not the uninstaller's folder either";
}

TEST_F(SetupTest, RefusesWithoutRoot) {
    // The click runs under an unprivileged effective uid; root is restored before the assertions
    // so that TearDown runs as root.
    ASSERT_EQ(::seteuid(65534), 0);
    Window()->BtInstClick();
    ASSERT_EQ(::seteuid(0), 0);
    EXPECT_EQ(boxes_, std::vector<std::string>{key::NoAdmin.data()});
    EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(SetupTest, RefusesWithoutFilterSupport) {
    // With PATH naming a missing folder, the setup stops with OSUpdate before creating anything.
    root_.Save("PATH", "/nonexistent");
    Window()->BtInstClick();
    EXPECT_EQ(boxes_, std::vector<std::string>{key::OSUpdate.data()});
    EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(SetupTest, WithoutSqlServerNoInstallsTheConsoleOnly) {
    // Declining the NOSQLSvc question switches to console-only: the files and the registry value
    // are installed, but no services and no key.
    answers_[key::NOSQLSvc.data()] = MessageAnswer::No;
    auto window = Window();
    window->BtInstClick();
    EXPECT_EQ(boxes_, (std::vector<std::string>{key::NOSQLSvc.data(), key::InstMSuc.data()}));
    EXPECT_TRUE(window->findChild<QCheckBox*>("CBMOnly")->isChecked());
    EXPECT_TRUE(fs::exists(Target() / "QBX_S"));
    EXPECT_EQ(ReadInstallPath(), Target().string() + "/");
    EXPECT_FALSE(ServiceInstalled("QBX_S"));
    EXPECT_FALSE(ServiceInstalled("QBXFlt"));
    EXPECT_FALSE(fs::exists(root_.Under("/etc/qbx/keymaterial")));
}

TEST_F(SetupTest, RefusesAnUnsafeBaseFolder) {
    // Two unsafe bases in turn: the world-writable folder /srv/open, and a link to <root>/opt.
    for (const char* name : {"open", "link"}) {
        const fs::path base = root_.Under("/srv/" + std::string(name));
        fs::create_directories(root_.Under("/srv/open"));
        ::chmod(root_.Under("/srv/open").c_str(), 0777);
        if (std::string(name) == "link") fs::create_directory_symlink(root_.Under("/opt"), base);
        fs::create_directories(root_.Under("/opt"));
        boxes_.clear();
        auto window = Window();
        // Console-only is set, so the install needs no database server and stops at the path
        // check.
        window->findChild<QCheckBox*>("CBMOnly")->setChecked(true);
        window->findChild<QLineEdit*>("EdPath")->setText(QString::fromStdString(base.string()));
        window->BtInstClick();
        EXPECT_EQ(boxes_, std::vector<std::string>{key::UnsafePath.data()}) << name;
        EXPECT_FALSE(fs::exists(base / "QBX")) << name;
    }
}

TEST_F(SetupTest, ASecondSetupEndsWithItsMessage) {
    // Holding the named mutex first makes ClaimSetupInstance find another setup already running.
    platform::Result<platform::NamedMutex> first = platform::NamedMutex::Create("QBX_Setup");
    ASSERT_TRUE(first && !first->AlreadyExisted());
    EXPECT_FALSE(ClaimSetupInstance());
    EXPECT_EQ(boxes_, std::vector<std::string>{key::running.data()});
}

// A registered folder enables the uninstall button; the folder holds no uninstaller, so the click
// reports UnInstFileMiss.
TEST_F(SetupTest, UninstallButtonWithoutUninstallerSaysSo) {
    fs::create_directories(Target());
    WriteInstallPath(Target().string() + "/");
    auto window = Window();
    EXPECT_TRUE(window->findChild<QPushButton*>("BtUninst")->isEnabled());
    window->BtUninstClick();
    EXPECT_EQ(boxes_, std::vector<std::string>{key::UnInstFileMiss.data()});
}

}  // namespace
}  // namespace qbx::setup
