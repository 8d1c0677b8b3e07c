/*
 * Tests the service managers that share one interface. BuiltinServiceManager keeps a record per
 * service under RootPath("/etc/qbx/services"), named by the lower-cased service name, and starts
 * real daemons. SystemdServiceManager writes units and asks systemctl. The BuiltinScm fixture
 * creates services that run TestDaemon in a named mode with a folder where the daemon records its
 * pid, arguments, account, working directory and marker files such as "ready" and "stopped"; tests
 * wait on those files and on QueryStatus. Later groups cover Boot ordering and dependencies, the
 * choice of backend, the qbxsc program, and the text of systemd units and service records.
 */
#include "platform/Scm.h"

#include "platform/FileUpdate.h"
#include "platform/Identity.h"
#include "platform/ProcessStart.h"
#include "platform/Restart.h"
#include "platform/Root.h"
#include "platform/ScmBuiltin.h"
#include "platform/ScmRecord.h"
#include "platform/ScmSystemd.h"
#include "platform/tests/Programs.h"
#include "platform/tests/ScopedEnvironment.h"
#include "platform/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace qbx::platform {
namespace {

using namespace std::chrono_literals;
using test::Recorded;
using test::RecordedArguments;
using test::TestDaemon;
using test::WaitFor;
using test::WaitForFile;

// The time the manager allows between SIGTERM and a forced kill;
// StopKillsAServiceThatIgnoresSigterm expects a stop to take at least this long.
constexpr std::chrono::milliseconds StopTimeout = 300ms;

class BuiltinScm : public test::TempRoot {
protected:
    // The folder name contains a space, so the daemon only finds it if the command's arguments
    // reach it whole.
    void SetUp() override {
        TempRoot::SetUp();
        folder_ = Root() / "daemon files";
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        // A failed test may leave its daemon running; end only the one it started.
        if (const std::optional<std::string> pid = ReadWholeFile(folder_ / "pid"); pid && !pid->empty())
            ::kill(std::stoi(*pid), SIGKILL);
        TempRoot::TearDown();
    }

    // Builds a config whose command is TestDaemon, the mode, the folder, then any extra arguments;
    // every other field keeps its default.
    ServiceConfig Daemon(const std::string& mode, std::vector<std::string> arguments = {}) const {
        ServiceConfig config;
        config.displayName = "Test daemon";
        config.command = {TestDaemon, mode, folder_.string()};
        config.command.insert(config.command.end(), arguments.begin(), arguments.end());
        return config;
    }

    // Turns a failed query into ServiceState value 0 so that the result can be compared inline
    // with ==.
    ServiceState State(const std::string& name) {
        Result<ServiceState> state = scm_.QueryStatus(name);
        return state ? *state : static_cast<ServiceState>(0);
    }

    // Polls the state until it equals the wanted one or the limit passes.
    bool ReachesState(const std::string& name, ServiceState wanted, std::chrono::milliseconds limit = 10s) {
        return WaitFor([&] { return State(name) == wanted; }, limit);
    }

    // Reads the pid the daemon recorded in its folder.
    pid_t DaemonPid() const { return std::stoi(Recorded(folder_, "pid")); }

    const std::filesystem::path& Folder() const { return folder_; }

    // A new manager for each test, so its records and logs live under that test's temporary root.
    BuiltinServiceManager scm_{StopTimeout};

private:
    std::filesystem::path folder_;
};

// A process counts as gone when its /proc stat file is missing, or when the state field after the
// parenthesised name is Z: it has exited but has not yet been reaped.
bool ProcessGone(pid_t pid) {
    const std::optional<std::string> stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    return !stat || stat->find(") Z ") != std::string::npos;
}

// The name in parentheses may contain spaces, so the fields are read after the last ')': first the
// state, then the parent pid. For a missing process the text is empty, rfind yields npos, npos + 1
// wraps to 0, nothing is read and 0 is returned.
pid_t ParentOf(pid_t pid) {
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

// The daemon must get the awkward arguments unchanged, see its service name and the account
// "SYSTEM", and run in "/". Querying "qbx_s" in lower case still finds "QBX_S". The /tmp/qbx-pwned
// check confirms that nothing in those arguments led to that file being created.
TEST_F(BuiltinScm, StartsReportsStopsAndDeletesARealDaemon) {
    const ServiceConfig config = Daemon("serve", test::AwkwardArguments);
    ASSERT_TRUE(scm_.CreateService("QBX_S", config));
    EXPECT_EQ(*scm_.QueryConfig("QBX_S"), config);
    EXPECT_EQ(State("QBX_S"), ServiceState::Stopped);

    ASSERT_TRUE(scm_.StartService("QBX_S", {}));
    ASSERT_TRUE(WaitForFile(Folder() / "ready"));
    EXPECT_TRUE(ReachesState("qbx_s", ServiceState::Running, 2s)) << "the daemon reported running";
    EXPECT_EQ(RecordedArguments(Folder()), test::AwkwardArguments);
    EXPECT_EQ(Recorded(Folder(), "service"), "QBX_S");
    EXPECT_EQ(Recorded(Folder(), "user"), "SYSTEM");
    EXPECT_EQ(Recorded(Folder(), "cwd"), "/");
    EXPECT_FALSE(std::filesystem::exists("/tmp/qbx-pwned"));

    const pid_t pid = DaemonPid();
    // The started daemon must not be a child of the test process, and getsid returning its own pid
    // shows that it leads a session.
    EXPECT_NE(ParentOf(pid), ::getpid()) << "the daemon is not the starter's child";
    EXPECT_EQ(::getsid(pid), pid) << "the daemon leads a session of its own";

    ASSERT_TRUE(scm_.StopService("QBX_S"));
    EXPECT_TRUE(std::filesystem::exists(Folder() / "stopped")) << "the daemon ended on SIGTERM";
    EXPECT_TRUE(ProcessGone(pid));
    EXPECT_EQ(State("QBX_S"), ServiceState::Stopped);

    ASSERT_TRUE(scm_.DeleteService("QBX_S"));
    EXPECT_FALSE(scm_.OpenService("QBX_S"));
    // Deleting a stopped service removes its record at once; the record file is named by the
    // lower-cased service name.
    EXPECT_FALSE(std::filesystem::exists(RootPath("/etc/qbx/services/qbx_s")));
}

// A daemon that exits on its own leaves the service Stopped, so StopService fails with "not been
// started". "ready" is removed before the second start so the wait sees the new run's file, not
// the old one.
TEST_F(BuiltinScm, ServiceWhoseProgramExitsAtOnceIsStopped) {
    ASSERT_TRUE(scm_.CreateService("Quick", Daemon("exit")));
    ASSERT_TRUE(scm_.StartService("Quick", {}));
    ASSERT_TRUE(WaitForFile(Folder() / "ready"));
    EXPECT_TRUE(ReachesState("Quick", ServiceState::Stopped));
    const Status stopped = scm_.StopService("Quick");
    EXPECT_FALSE(stopped);
    EXPECT_NE(stopped.Error().find("not been started"), std::string::npos);
    std::filesystem::remove(Folder() / "ready");
    EXPECT_TRUE(scm_.StartService("Quick", {})) << "a stopped service starts again";
    EXPECT_TRUE(WaitForFile(Folder() / "ready"));
}

// Standard output and error both go to one log, with "out: " and "err: " before each line. The log
// gains two more lines per run rather than being truncated, lives at /var/log/qbx/<lower-cased
// name>.log, and has mode 0600.
TEST_F(BuiltinScm, WhatAServicePrintsIsAppendedToItsLog) {
    ASSERT_TRUE(scm_.CreateService("Quick", Daemon("exit")));
    for (int run = 0; run < 2; ++run) {
        std::filesystem::remove(Folder() / "ready");
        ASSERT_TRUE(scm_.StartService("Quick", {}));
        ASSERT_TRUE(WaitForFile(Folder() / "ready"));
        EXPECT_TRUE(ReachesState("Quick", ServiceState::Stopped));
    }
    const std::filesystem::path log = BuiltinServiceLogPath("Quick");
    EXPECT_EQ(log, RootPath("/var/log/qbx/quick.log"));
    EXPECT_EQ(ReadWholeFile(log),
              "out: ending at once\nerr: ending at once\nout: ending at once\nerr: ending at once\n");
    struct stat status {};
    ASSERT_EQ(::stat(log.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// The "stubborn" daemon ignores SIGTERM. The stop must wait at least StopTimeout before killing
// it, and the absent "stopped" file shows the daemon ended by the kill, not through its own
// SIGTERM handling.
TEST_F(BuiltinScm, StopKillsAServiceThatIgnoresSigterm) {
    ASSERT_TRUE(scm_.CreateService("Stubborn", Daemon("stubborn")));
    ASSERT_TRUE(scm_.StartService("Stubborn", {}));
    ASSERT_TRUE(WaitForFile(Folder() / "ready"));
    ASSERT_TRUE(ReachesState("Stubborn", ServiceState::Running));
    const pid_t pid = DaemonPid();

    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(scm_.StopService("Stubborn"));
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, StopTimeout) << "SIGTERM was given its time";
    EXPECT_TRUE(ProcessGone(pid));
    EXPECT_FALSE(std::filesystem::exists(Folder() / "stopped"));
    EXPECT_EQ(State("Stubborn"), ServiceState::Stopped);
}

// A "quiet" daemon never reports, so right after the start the service is StartPending. It turns
// Running only once it has lived for ServiceStartGrace; the limit adds 5 s of margin.
TEST_F(BuiltinScm, StartPendingUntilReportedOrAliveLongEnough) {
    ASSERT_TRUE(scm_.CreateService("Quiet", Daemon("quiet")));
    ASSERT_TRUE(scm_.StartService("Quiet", {}));
    EXPECT_EQ(State("Quiet"), ServiceState::StartPending);
    EXPECT_TRUE(ReachesState("Quiet", ServiceState::Running, ServiceStartGrace + 5s));
    EXPECT_TRUE(scm_.StopService("Quiet"));
}

// Deleting a running service only marks it: it still opens and runs, and a second delete or a new
// create with that name is refused. The stop completes the deletion, after which the name is free
// again.
TEST_F(BuiltinScm, DeleteOfARunningServiceWaitsForItsStop) {
    ASSERT_TRUE(scm_.CreateService("QBX_S", Daemon("serve")));
    ASSERT_TRUE(scm_.StartService("QBX_S", {}));
    ASSERT_TRUE(ReachesState("QBX_S", ServiceState::Running));

    ASSERT_TRUE(scm_.DeleteService("QBX_S"));
    EXPECT_TRUE(scm_.OpenService("QBX_S")) << "marked, not yet gone";
    EXPECT_EQ(State("QBX_S"), ServiceState::Running);
    EXPECT_NE(scm_.DeleteService("QBX_S").Error().find("marked for deletion"), std::string::npos);
    EXPECT_NE(scm_.CreateService("QBX_S", Daemon("serve")).Error().find("already exists"), std::string::npos);

    ASSERT_TRUE(scm_.StopService("QBX_S"));
    EXPECT_FALSE(scm_.OpenService("QBX_S"));
    EXPECT_TRUE(scm_.CreateService("QBX_S", Daemon("serve")));
}

// A marked service also goes when its program exits by itself; here SIGTERM is sent straight to
// the daemon, bypassing StopService.
TEST_F(BuiltinScm, DeletedServiceGoesWhenItsProgramEndsByItself) {
    ASSERT_TRUE(scm_.CreateService("QBX_S", Daemon("serve")));
    ASSERT_TRUE(scm_.StartService("QBX_S", {}));
    ASSERT_TRUE(ReachesState("QBX_S", ServiceState::Running));
    ASSERT_TRUE(scm_.DeleteService("QBX_S"));
    ::kill(DaemonPid(), SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return !scm_.OpenService("QBX_S"); }));
}

// Names clash without regard to case. A running service cannot be started again, and a service
// changed to Disabled refuses to start. Every operation on a missing service fails, and none of
// them leaves a record file behind.
TEST_F(BuiltinScm, RefusesWhatWindowsRefuses) {
    ASSERT_TRUE(scm_.CreateService("QBX_S", Daemon("serve")));
    EXPECT_NE(scm_.CreateService("qbx_s", Daemon("serve")).Error().find("already exists"), std::string::npos);
    ASSERT_TRUE(scm_.StartService("QBX_S", {}));
    EXPECT_NE(scm_.StartService("QBX_S", {}).Error().find("already running"), std::string::npos);
    ASSERT_TRUE(scm_.StopService("QBX_S"));

    ServiceConfig disabled = Daemon("serve");
    disabled.startType = StartType::Disabled;
    ASSERT_TRUE(scm_.ChangeConfig("QBX_S", disabled));
    EXPECT_EQ(scm_.QueryConfig("QBX_S")->startType, StartType::Disabled);
    EXPECT_NE(scm_.StartService("QBX_S", {}).Error().find("disabled"), std::string::npos);

    EXPECT_FALSE(scm_.StartService("Nothing", {}));
    EXPECT_FALSE(scm_.StopService("Nothing"));
    EXPECT_FALSE(scm_.DeleteService("Nothing"));
    EXPECT_FALSE(scm_.QueryStatus("Nothing"));
    EXPECT_FALSE(scm_.ChangeConfig("Nothing", Daemon("serve")));
    EXPECT_FALSE(std::filesystem::exists(RootPath("/etc/qbx/services/nothing")));
}

// A program that cannot be executed fails the start with the system's "No such file" message, and
// the service stays Stopped.
TEST_F(BuiltinScm, MissingProgramFailsTheStart) {
    ServiceConfig config = Daemon("serve");
    config.command.front() = (Root() / "no such program").string();
    ASSERT_TRUE(scm_.CreateService("Broken", config));
    const Status started = scm_.StartService("Broken", {});
    ASSERT_FALSE(started);
    EXPECT_NE(started.Error().find("No such file"), std::string::npos) << started.Error();
    EXPECT_EQ(State("Broken"), ServiceState::Stopped);
}

// The root is opened to 0755 and the folder to 0777 so a daemon running as nobody can reach and
// write its files. The owner of /proc/<pid> confirms its real account, and reaching Running shows
// that its report crossed to the manager. An unknown account is refused at creation with a message
// naming the account.
TEST_F(BuiltinScm, RunsUnderItsConfiguredAccount) {
    ASSERT_EQ(::chmod(Root().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(Folder().c_str(), 0777), 0);
    ServiceConfig config = Daemon("serve");
    config.account = "nobody";
    ASSERT_TRUE(scm_.CreateService("AsNobody", config));
    ASSERT_TRUE(scm_.StartService("AsNobody", {}));
    ASSERT_TRUE(WaitForFile(Folder() / "ready"));
    EXPECT_EQ(Recorded(Folder(), "user"), "nobody");
    struct stat info {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(DaemonPid())).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, test::NobodyUid);
    EXPECT_TRUE(ReachesState("AsNobody", ServiceState::Running, 2s)) << "its report reached the manager";
    EXPECT_TRUE(scm_.StopService("AsNobody"));

    config.account = "no-such-user-qbx";
    EXPECT_NE(scm_.CreateService("Ghost", config).Error().find("account"), std::string::npos);
}

// GetServiceAccount picks its backend from QBX_SCM, so the variable is set to builtin for the
// call. A service created without an account reports "LocalSystem".
TEST_F(BuiltinScm, AccountOfTheSystemIsLocalSystem) {
    ::setenv("QBX_SCM", "builtin", 1);
    ASSERT_TRUE(scm_.CreateService("QBX_S", Daemon("serve")));
    Result<std::string> account = GetServiceAccount("qbx_s");
    ::unsetenv("QBX_SCM");
    ASSERT_TRUE(account) << account.Error();
    EXPECT_EQ(*account, "LocalSystem");
}

class BuiltinScmName : public BuiltinScm, public ::testing::WithParamInterface<const char*> {};

// Every operation refuses each name, and nothing is written outside the services folder. For
// example, "../../x" joined to <root>/etc/qbx/services would land at <root>/etc/x, the path
// checked last.
TEST_P(BuiltinScmName, IsRefusedEverywhere) {
    EXPECT_FALSE(scm_.CreateService(GetParam(), Daemon("serve")));
    EXPECT_FALSE(scm_.OpenService(GetParam()));
    EXPECT_FALSE(scm_.StartService(GetParam(), {}));
    EXPECT_FALSE(scm_.DeleteService(GetParam()));
    EXPECT_FALSE(std::filesystem::exists(Root() / "etc" / "x"));
}

// Names that are empty, are "." or "..", contain a slash, a space, a semicolon or a newline.
INSTANTIATE_TEST_SUITE_P(Cases, BuiltinScmName,
                         ::testing::Values("", ".", "..", "../../x", "a/b", "two words", "semi;colon", "new\nline"));

// Each content is written as the service's record in turn: raw text, 100 NUL bytes, a record cut
// short, and a full record with an unknown type word. Opening must fail with "damaged" rather than
// crash, and starting must fail too.
TEST_F(BuiltinScm, DamagedRecordIsAnErrorNotACrash) {
    std::filesystem::create_directories(RootPath("/etc/qbx/services"));
    const std::vector<std::string> damaged = {"garbage", std::string(100, '\0'), "name QBX_S\ntype own\n",
                                              "name QBX_S\ntype alien\nstart auto\nerror normal\naccount "
                                              "LocalSystem\ncommand /bin/true\ndeleted 0\ndisplay x\n"};
    for (const std::string& content : damaged) {
        std::ofstream(RootPath("/etc/qbx/services/qbx_s"), std::ios::binary) << content;
        const Status opened = scm_.OpenService("QBX_S");
        ASSERT_FALSE(opened);
        EXPECT_NE(opened.Error().find("damaged"), std::string::npos) << opened.Error();
        EXPECT_FALSE(scm_.StartService("QBX_S", {}));
    }
}

// The test's own account may open the manager; the child running as nobody returns 1 if it could,
// so 0 means it was refused.
TEST_F(BuiltinScm, OrdinaryUserCannotOpenTheManager) {
    ASSERT_TRUE(OpenServiceManager());
    EXPECT_EQ(test::RunInChild([] { return OpenServiceManager() ? 1 : 0; }, test::NobodyUid), 0);
}

// Reporting needs the QBX_SERVICE variable, which is removed here, so the report must fail.
TEST_F(BuiltinScm, ReportOutsideAServiceFails) {
    ::unsetenv("QBX_SERVICE");
    EXPECT_FALSE(ReportServiceRunning());
}

// ---- the manager's start and services that need others -----------------------------------

// Several daemons, each recording into a folder of its own.
class BuiltinBoot : public BuiltinScm {
protected:
    // Kills the daemon of every folder handed out by FolderOf that still holds a pid, then lets
    // the base class clean up.
    void TearDown() override {
        for (const auto& [name, folder] : folders_)
            if (const std::optional<std::string> pid = ReadWholeFile(folder / "pid"); pid && !pid->empty())
                ::kill(std::stoi(*pid), SIGKILL);
        BuiltinScm::TearDown();
    }

    // Each service gets its own folder, remembered under its name so Started and StartedAt can
    // find it.
    std::filesystem::path FolderOf(const std::string& name) {
        const std::filesystem::path folder = Root() / ("daemon " + name);
        std::filesystem::create_directories(folder);
        folders_[name] = folder;
        return folder;
    }

    // A failed ASSERT in this helper returns from the helper only, and the calling test then
    // carries on.
    void Create(const std::string& name, const std::string& mode, StartType start = StartType::Automatic,
                std::vector<std::string> startBefore = {}) {
        ServiceConfig config;
        config.command = {TestDaemon, mode, FolderOf(name).string()};
        config.startType = start;
        config.startBefore = std::move(startBefore);
        ASSERT_TRUE(scm_.CreateService(name, config));
    }

    // The daemon records its pid before it reports running ("ready" comes after the report).
    bool Started(const std::string& name) { return std::filesystem::exists(folders_[name] / "pid"); }

    // When the daemon of the service started, on the monotonic clock.
    std::chrono::nanoseconds StartedAt(const std::string& name) {
        // Parses the "clock" value the daemon recorded as a count of nanoseconds.
        return std::chrono::nanoseconds(std::stoll(Recorded(folders_[name], "clock")));
    }

    std::map<std::string, std::filesystem::path> folders_;
};

TEST_F(BuiltinBoot, PendingRenamesAreCarriedOutBeforeAnyServiceStarts) {
    // The service's program is replaced at the restart, as the setup schedules a program in use.
    const std::filesystem::path program = Root() / "opt" / "QBX" / "QBXFlt";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(TestDaemon, program.string() + "1");
    ASSERT_TRUE(MoveFileAtRestart(program.string() + "1", program.string(), true));
    ServiceConfig config;
    config.command = {program.string(), "serve", FolderOf("QBXFlt").string()};
    // A KernelDriver service is still started by Boot.
    config.type = ServiceType::KernelDriver;
    ASSERT_TRUE(scm_.CreateService("QBXFlt", config));

    EXPECT_EQ(scm_.Boot(), std::vector<std::string>{});
    EXPECT_TRUE(Started("QBXFlt")) << "it ran from the replaced program";
    EXPECT_EQ(State("QBXFlt"), ServiceState::Running);
    EXPECT_FALSE(std::filesystem::exists(program.string() + "1"));
    EXPECT_EQ(*ReadPendingRenames(), std::vector<PendingRename>{});
    // Boot on services that are already running returns no failures and leaves them be.
    EXPECT_EQ(scm_.Boot(), std::vector<std::string>{}) << "a second start leaves running services alone";
    EXPECT_TRUE(scm_.StopService("QBXFlt"));
}

TEST_F(BuiltinBoot, StartsAutomaticServicesEachAfterThoseBeforeItRun) {
    // By name alone the dependent services would come first.
    Create("Zulu", "late", StartType::Automatic, {"Alpha"});
    Create("Alpha", "serve");
    Create("Yankee", "late", StartType::System);
    Create("Bravo", "serve");
    ASSERT_TRUE(scm_.AddDependencies("Bravo", "qbx", {"Yankee"}));
    Create("OnDemand", "serve", StartType::Demand);
    Create("Off", "serve", StartType::Disabled);

    EXPECT_EQ(scm_.Boot(), std::vector<std::string>{});
    for (const char* name : {"Zulu", "Alpha", "Yankee", "Bravo"}) EXPECT_EQ(State(name), ServiceState::Running) << name;
    EXPECT_FALSE(Started("OnDemand"));
    EXPECT_FALSE(Started("Off"));
    EXPECT_GE(StartedAt("Alpha") - StartedAt("Zulu"), 500ms) << "Alpha waited until Zulu reported running";
    EXPECT_GE(StartedAt("Bravo") - StartedAt("Yankee"), 500ms) << "Bravo waited for what it needs";
    for (const char* name : {"Zulu", "Alpha", "Yankee", "Bravo"}) EXPECT_TRUE(scm_.StopService(name)) << name;
}

// A program that cannot be executed and a daemon that exits at once each yield one message: the
// spawn error for Broken first, then "The service did not start: Quick".
TEST_F(BuiltinBoot, BootSaysWhichServicesDidNotStart) {
    Create("Quick", "exit");
    ServiceConfig missing;
    missing.command = {(Root() / "no such program").string()};
    ASSERT_TRUE(scm_.CreateService("Broken", missing));
    const std::vector<std::string> failures = scm_.Boot();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_NE(failures[0].find("No such file"), std::string::npos) << failures[0];
    EXPECT_EQ(failures[1], "The service did not start: Quick");
}

// AddDependencies writes a part file under /etc/qbx/dependencies/<service>/<part> and leaves the
// service's own record as it was. Starting the dependent first brings QBXFlt to Running. Removing
// the part deletes the folder, a repeat removal still succeeds, and the next start leaves QBXFlt
// stopped.
TEST_F(BuiltinBoot, StartingAServiceStartsWhatItNeedsFirst) {
    Create("QBXFlt", "late", StartType::Demand);
    Create("mssql-server", "serve", StartType::Demand);
    ASSERT_TRUE(scm_.AddDependencies("mssql-server", "qbx", {"QBXFlt"}));
    EXPECT_TRUE(std::filesystem::exists(RootPath("/etc/qbx/dependencies/mssql-server/qbx")));
    EXPECT_TRUE(scm_.QueryConfig("mssql-server")->dependencies.empty()) << "the service's own record is untouched";

    ASSERT_TRUE(scm_.StartService("mssql-server", {}));
    EXPECT_EQ(State("QBXFlt"), ServiceState::Running) << "running before the dependent started";
    ASSERT_TRUE(WaitForFile(folders_["mssql-server"] / "ready"));
    EXPECT_GE(StartedAt("mssql-server") - StartedAt("QBXFlt"), 500ms);
    ASSERT_TRUE(scm_.StopService("mssql-server"));
    ASSERT_TRUE(scm_.StopService("QBXFlt"));

    ASSERT_TRUE(scm_.RemoveDependencies("mssql-server", "qbx"));
    EXPECT_FALSE(std::filesystem::exists(RootPath("/etc/qbx/dependencies/mssql-server")));
    EXPECT_TRUE(scm_.RemoveDependencies("mssql-server", "qbx")) << "removing an absent part succeeds";
    std::filesystem::remove(folders_["QBXFlt"] / "ready");
    ASSERT_TRUE(scm_.StartService("mssql-server", {}));
    EXPECT_EQ(State("QBXFlt"), ServiceState::Stopped) << "no longer needed";
    EXPECT_TRUE(scm_.StopService("mssql-server"));
}

// A start fails when a dependency is missing, when one cannot stay running ("Quick" exits), or
// when dependencies form a circle (Needy needs Other, which needs Needy), and in the last case
// Needy never runs. Part and dependency names with path separators are refused.
TEST_F(BuiltinBoot, AStartFailsWhenWhatItNeedsCannotRun) {
    Create("Needy", "serve", StartType::Demand);
    ASSERT_TRUE(scm_.AddDependencies("Needy", "qbx", {"Missing"}));
    EXPECT_NE(scm_.StartService("Needy", {}).Error().find("dependency service does not exist: Missing"),
              std::string::npos);
    Create("Quick", "exit", StartType::Demand);
    ASSERT_TRUE(scm_.AddDependencies("Needy", "qbx", {"Quick"}));
    EXPECT_NE(scm_.StartService("Needy", {}).Error().find("dependency service failed to start: Quick"),
              std::string::npos);
    // A circle ends with an error rather than a hang.
    Create("Other", "serve", StartType::Demand);
    ASSERT_TRUE(scm_.AddDependencies("Needy", "qbx", {"Other"}));
    ASSERT_TRUE(scm_.AddDependencies("Other", "qbx", {"Needy"}));
    EXPECT_NE(scm_.StartService("Needy", {}).Error().find("circular"), std::string::npos);
    EXPECT_FALSE(Started("Needy"));
    EXPECT_FALSE(scm_.AddDependencies("Needy", "../x", {"Other"}));
    EXPECT_FALSE(scm_.AddDependencies("Needy", "qbx", {"a/b"}));
}

// One row for the backend choice: the QBX_SCM value, or null to leave it unset; whether QBX_ROOT
// is set; and the backend expected when systemd is not running.
struct BackendCase {
    const char* scm;
    bool rootOverride;
    ServiceBackend expected;
};

class ServiceBackendChoice : public ::testing::TestWithParam<BackendCase> {};

// With no variables set on a machine that runs systemd, systemd is expected whatever the row says.
// Otherwise the row decides: an explicit "systemd" wins even with QBX_ROOT set, while QBX_ROOT
// alone, "builtin" or an unknown value gives the built-in manager.
TEST_P(ServiceBackendChoice, FollowsTheOverridesAndTheMachine) {
    const bool systemdRuns = std::filesystem::is_directory("/run/systemd/system");
    if (GetParam().scm != nullptr) ::setenv("QBX_SCM", GetParam().scm, 1);
    if (GetParam().rootOverride) ::setenv("QBX_ROOT", "/tmp", 1);
    const ServiceBackend chosen = ChosenServiceBackend();
    ::unsetenv("QBX_SCM");
    ::unsetenv("QBX_ROOT");
    const ServiceBackend expected = (GetParam().scm == nullptr && !GetParam().rootOverride && systemdRuns)
                                        ? ServiceBackend::Systemd
                                        : GetParam().expected;
    EXPECT_EQ(chosen, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceBackendChoice,
                         ::testing::Values(BackendCase{"systemd", true, ServiceBackend::Systemd},
                                           BackendCase{"builtin", false, ServiceBackend::Builtin},
                                           BackendCase{nullptr, true, ServiceBackend::Builtin},
                                           BackendCase{nullptr, false, ServiceBackend::Builtin},
                                           BackendCase{"other", true, ServiceBackend::Builtin}));

// ---- qbxsc -----------------------------------------------------------------------------------

class Qbxsc : public BuiltinScm {
protected:
    // The qbxsc child inherits QBX_SCM, so setting it here makes the program use the built-in
    // manager on the same temporary root.
    void SetUp() override {
        BuiltinScm::SetUp();
        ::setenv("QBX_SCM", "builtin", 1);
    }
    void TearDown() override {
        ::unsetenv("QBX_SCM");
        BuiltinScm::TearDown();
    }
    // Runs qbxsc with the given arguments; if the program cannot be run, an empty ProcessOutput is
    // returned so the exit-code checks fail.
    ProcessOutput Run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), QBXSC);
        Result<ProcessOutput> ran = RunProcess(arguments);
        return ran ? *ran : ProcessOutput{};
    }
};

// "--" ends the options, and everything after it is the command. query prints name, state number
// and state word: "1 STOPPED" before the start, "4 RUNNING" after it. Changing only --start keeps
// the display name given at creation.
TEST_F(Qbxsc, DrivesAServiceFromCreateToDelete) {
    std::vector<std::string> create = {"create",    "QBX_S",       "--start", "demand",   "--error", "ignore",
                                       "--display", "QBX service", "--",      TestDaemon, "serve",   Folder().string()};
    create.insert(create.end(), test::AwkwardArguments.begin(), test::AwkwardArguments.end());
    ASSERT_EQ(Run(create).exitCode, 0);
    EXPECT_EQ(Run({"query", "QBX_S"}).output, "QBX_S 1 STOPPED\n");

    const ProcessOutput config = Run({"config", "QBX_S"});
    EXPECT_EQ(config.exitCode, 0);
    EXPECT_NE(config.output.find("start: demand\n"), std::string::npos) << config.output;
    EXPECT_NE(config.output.find("error: ignore\n"), std::string::npos);
    EXPECT_NE(config.output.find("account: LocalSystem\n"), std::string::npos);
    ASSERT_EQ(Run({"config", "QBX_S", "--start", "auto"}).exitCode, 0);
    EXPECT_EQ(scm_.QueryConfig("QBX_S")->startType, StartType::Automatic);
    EXPECT_EQ(scm_.QueryConfig("QBX_S")->displayName, "QBX service");

    ASSERT_EQ(Run({"start", "QBX_S"}).exitCode, 0);
    ASSERT_TRUE(WaitFor([&] { return Run({"query", "QBX_S"}).output == "QBX_S 4 RUNNING\n"; }));
    EXPECT_EQ(RecordedArguments(Folder()), test::AwkwardArguments) << "the daemon outlived qbxsc";
    ASSERT_EQ(Run({"stop", "QBX_S"}).exitCode, 0);
    EXPECT_TRUE(std::filesystem::exists(Folder() / "stopped"));
    ASSERT_EQ(Run({"delete", "QBX_S"}).exitCode, 0);

    const ProcessOutput missing = Run({"query", "QBX_S"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.output.find("does not exist"), std::string::npos);
}

// boot first carries out pending renames; deleting a missing file makes it exit 1 and print a
// "qbxsc: delete <path>" line, yet the service still starts. An extra argument gives usage status
// 2, and with QBX_SCM=systemd boot refuses with 1.
TEST_F(Qbxsc, BootStartsTheBuiltinManagerOnly) {
    ASSERT_EQ(Run({"create", "QBX_S", "--", TestDaemon, "serve", Folder().string()}).exitCode, 0);
    ASSERT_TRUE(MoveFileAtRestart((Root() / "old").string(), "", false));
    const ProcessOutput booted = Run({"boot"});
    EXPECT_EQ(booted.exitCode, 1) << "the deletion of a missing file failed";
    EXPECT_NE(booted.output.find("qbxsc: delete " + (Root() / "old").string()), std::string::npos) << booted.output;
    EXPECT_EQ(Run({"query", "QBX_S"}).output, "QBX_S 4 RUNNING\n") << "and the services started all the same";
    EXPECT_EQ(Run({"stop", "QBX_S"}).exitCode, 0);
    EXPECT_EQ(Run({"boot", "extra"}).exitCode, 2);
    ::setenv("QBX_SCM", "systemd", 1);
    EXPECT_EQ(Run({"boot"}).exitCode, 1);
}

// Usage errors exit 2: no arguments, no command, an unknown start word, an unknown verb and an
// extra argument. A relative program path exits 1, as a failed operation rather than bad usage.
TEST_F(Qbxsc, RejectsBadUsage) {
    EXPECT_EQ(Run({}).exitCode, 2);
    EXPECT_EQ(Run({"create", "X"}).exitCode, 2);
    EXPECT_EQ(Run({"create", "X", "--start", "sometimes", "--", "/bin/true"}).exitCode, 2);
    EXPECT_EQ(Run({"create", "X", "--", "relative/program"}).exitCode, 1);
    EXPECT_EQ(Run({"frobnicate", "X"}).exitCode, 2);
    EXPECT_EQ(Run({"stop", "X", "extra"}).exitCode, 2);
}

// ---- systemd ---------------------------------------------------------------------------------

TEST(SystemdUnit, CommandLineKeepsEveryArgumentWhole) {
    // Each argument is wrapped in double quotes, with a backslash before '"' and '\'. '%' and '$'
    // are doubled so systemd does not expand specifiers or variables, and the empty argument
    // survives as "".
    EXPECT_EQ(SystemdCommandLine({"/opt/QBX dir/QBX_S", "a\"b", "c\\d", "100%", "$HOME", ""}),
              R"("/opt/QBX dir/QBX_S" "a\"b" "c\\d" "100%%" "$$HOME" "")");
}

// The default config produces Type=notify, QBX_SERVICE naming the service, a User= line for an
// ordinary account, and WantedBy. LocalSystem drops User=, and the Demand start type drops
// WantedBy.
TEST(SystemdUnit, NamesTheAccountAndTheServiceVariable) {
    ServiceConfig config;
    config.command = {"/opt/QBX/QBX_S"};
    config.account = "qbx";
    const std::string unit = SystemdUnit("QBX_S", config);
    EXPECT_NE(unit.find("\nUser=qbx\n"), std::string::npos);
    EXPECT_NE(unit.find("\nEnvironment=QBX_SERVICE=QBX_S\n"), std::string::npos);
    EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
    EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << "started means the program said it is ready";
    config.account = "LocalSystem";
    config.startType = StartType::Demand;
    EXPECT_EQ(SystemdUnit("QBX_S", config).find("User="), std::string::npos);
    EXPECT_EQ(SystemdUnit("QBX_S", config).find("WantedBy"), std::string::npos);
}

// startBefore becomes one Before= line of lower-cased unit names separated by spaces, with no
// After=. Dependencies become Requires= followed by After=, with no Before=.
TEST(SystemdUnit, OrdersAfterItsDependenciesAndBeforeTheOthers) {
    ServiceConfig config;
    config.command = {"/opt/QBX/QBXFlt"};
    config.startBefore = {"mssql-server", "QBX_S"};
    const std::string filter = SystemdUnit("QBXFlt", config);
    EXPECT_NE(filter.find("\nBefore=mssql-server.service qbx_s.service\n"), std::string::npos) << filter;
    EXPECT_EQ(filter.find("After="), std::string::npos);
    config = {};
    config.command = {"/opt/QBX/QBX_S"};
    config.dependencies = {"QBXFlt"};
    const std::string service = SystemdUnit("QBX_S", config);
    EXPECT_NE(service.find("\nRequires=qbxflt.service\nAfter=qbxflt.service\n"), std::string::npos) << service;
    EXPECT_EQ(service.find("Before="), std::string::npos);
}

// A record without ordering writes no "after" line and still parses. Serialising with the prefix
// "#qbx " and parsing with the same prefix must give back the config with both ordering lists.
TEST(ServiceRecordText, KeepsTheOrderingAndReadsRecordsWithoutOne) {
    ServiceRecord record{"QBX_S", {}, false};
    record.config.command = {"/opt/QBX/QBX_S"};
    const std::string plain = SerializeRecord(record);
    EXPECT_EQ(plain.find("after"), std::string::npos) << "no ordering, no line";
    ASSERT_TRUE(ParseRecord(plain));
    record.config.dependencies = {"QBXFlt"};
    record.config.startBefore = {"mssql-server", "other"};
    const std::optional<ServiceRecord> read = ParseRecord(SerializeRecord(record, "#qbx "), "#qbx ");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->config, record.config);
}

// A fake systemctl on PATH answers for a unit that this system did not write.
TEST(SystemdScm, SeesUnitsThatOthersInstalled) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qbx-systemctl.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    {
        std::ofstream fake(folder / "systemctl");
        // The script takes the property from its second argument and the unit from its fourth. It
        // answers "loaded" and "active" only for mssql-server.service and "not-found" and
        // "inactive" for anything else.
        fake << "#!/bin/sh\n"
                "unit=$4\n"
                "case \"$2\" in\n"
                "--property=LoadState) [ \"$unit\" = mssql-server.service ] && echo loaded || echo not-found ;;\n"
                "--property=ActiveState) [ \"$unit\" = mssql-server.service ] && echo active || echo inactive ;;\n"
                "esac\n";
    }
    std::filesystem::permissions(folder / "systemctl", std::filesystem::perms::owner_all);
    // Restores PATH and QBX_ROOT when the test ends. PATH puts the fake systemctl first, and
    // QBX_ROOT points at an empty place, so no record of the manager's own exists.
    test::ScopedEnvironment environment;
    environment.Set("PATH", (folder.string() + ":/usr/bin:/bin").c_str());
    environment.Set("QBX_ROOT", (folder / "root").c_str());
    SystemdServiceManager scm;
    EXPECT_TRUE(scm.OpenService("mssql-server"));
    ASSERT_TRUE(scm.QueryStatus("mssql-server"));
    EXPECT_EQ(*scm.QueryStatus("mssql-server"), ServiceState::Running);
    EXPECT_FALSE(scm.QueryConfig("mssql-server")) << "read-only: no record of ours to read";
    EXPECT_FALSE(scm.DeleteService("mssql-server")) << "a unit of somebody else's is never removed";
    EXPECT_FALSE(scm.OpenService("nothing-here"));
    std::filesystem::remove_all(folder);
}

// Runs only where systemd manages the machine. The pid in the unit name keeps concurrent runs from
// sharing a unit, and the temporary folder receives the daemon's files, including "stopped" after
// the stop.
TEST(SystemdScm, StartsAndStopsARealDaemon) {
    if (!std::filesystem::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd does not run this machine";
    std::string pattern = (std::filesystem::temp_directory_path() / "qbx-systemd.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    SystemdServiceManager scm;
    ServiceConfig config;
    config.startType = StartType::Demand;
    config.command = {TestDaemon, "serve", pattern};
    const std::string name = "qbx-test-" + std::to_string(::getpid());
    ASSERT_TRUE(scm.CreateService(name, config));
    EXPECT_EQ(*scm.QueryConfig(name), config);
    ASSERT_TRUE(scm.StartService(name, {}));
    EXPECT_TRUE(WaitFor([&] { return scm.QueryStatus(name) && *scm.QueryStatus(name) == ServiceState::Running; }));
    EXPECT_TRUE(scm.StopService(name));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(pattern) / "stopped"));
    EXPECT_TRUE(scm.DeleteService(name));
    EXPECT_FALSE(scm.OpenService(name));
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace qbx::platform
