// QBXFlt: loads the driver, attaches the folders of its command line and serves them until
// SIGTERM or SIGINT. Under systemd (Type=notify) it reports readiness once every folder is
// attached. The stop: the driver unloads first (no more messages; callbacks in flight drain;
// from then on the folders fail closed), then each folder is unmounted, its requests in flight
// served for the grace time, and the state freed.

#include "driver/core/Driver.h"
#include "wire/PortDatagram.h"
#include "driver/fuse/AttachedFolder.h"
#include "driver/fuse/DaemonOptions.h"
#include "driver/fuse/FilterAudit.h"
#include "driver/fuse/LinuxFilterManager.h"
#include "driver/fuse/TrustedExecutables.h"
#include "platform/ProgramVersion.h"
#include "platform/Root.h"
#include "platform/Scm.h"
#include "platform/SdNotify.h"

#include <pwd.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace {

using qbx::fuse::AttachedFolder;

void DetachAll(std::vector<std::unique_ptr<AttachedFolder>>& folders, std::chrono::milliseconds grace) {
    for (auto& folder : folders) {
        const bool drained = folder->Detach(grace);
        std::fprintf(stderr, "QBXFlt Detach: %s%s; %llu requests served over io_uring\n", folder->Path().c_str(),
                     drained ? "" : " (files still open were cut off)",
                     static_cast<unsigned long long>(folder->Engine().Ring().Served()));
        qbx::fuse::AuditFolderDetached(folder->Path(), !drained);
    }
}

std::string PortDirectory() {
    const std::string directory = qbx::platform::RootPath(qbx::wire::PortFolder);
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) std::fprintf(stderr, "QBXFlt: cannot create %s: %s\n", directory.c_str(), error.message().c_str());
    return directory;
}

// The database server and export tool under their Linux names too; a process named like the
// database server counts as one only when the host trusts it (its executable and its users).
qbx::core::PolicyConfiguration LinuxPolicy() {
    qbx::core::PolicyConfiguration policy;
    policy.SqlServerNames.emplace_back("sqlservr");
    policy.ExportToolNames.emplace_back("bcp");
    policy.TrustedSqlServer = [](qbx::flt::Process& process) {
        return static_cast<qbx::fuse::LinuxProcess&>(process).Trusted;
    };
    policy.PathSeparator = '/';
    return policy;
}

// The user ids of the named accounts; the names that are no account are reported.
std::vector<uid_t> TrustedUsers(const std::vector<std::string>& names) {
    std::vector<uid_t> users;
    for (const std::string& name : names) {
        const passwd* account = ::getpwnam(name.c_str());
        if (account == nullptr) {
            std::fprintf(stderr, "QBXFlt: not a trusted service account: %s: no such user\n", name.c_str());
        } else {
            users.push_back(account->pw_uid);
        }
    }
    return users;
}

}  // namespace

int main(int argc, char** argv) {
    if (qbx::platform::AnswerVersionOption(argc, argv, "QBXFlt")) return 0;
    qbx::fuse::DaemonOptions options;
    std::string error;
    if (!qbx::fuse::ParseDaemonOptions(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)),
                                       options, error)) {
        std::fprintf(stderr, "QBXFlt: %s (QBXFlt --help shows the usage)\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(qbx::fuse::DaemonUsage, stdout);
        return 0;
    }
    std::vector<std::string> refused;
    const auto trusted = qbx::fuse::TrustedExecutables::Load(options.sqlServerExecutables, refused);
    for (const std::string& reason : refused)
        std::fprintf(stderr, "QBXFlt: not a trusted SQL Server: %s\n", reason.c_str());

    // Every thread started from here on leaves the stop signals to this one.
    sigset_t stop;
    ::sigemptyset(&stop);
    ::sigaddset(&stop, SIGTERM);
    ::sigaddset(&stop, SIGINT);
    ::sigaddset(&stop, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const std::vector<uid_t> users = TrustedUsers(options.sqlServerUsers);

    qbx::fuse::LinuxFilterManager manager(PortDirectory());
    // A process counts as the database server only while it runs a trusted executable with both
    // its real and its effective user a trusted service account.
    manager.Processes().SetJudge([&trusted, &users](pid_t pid, uid_t realUid, uid_t effectiveUid) {
        const auto named = [&users](uid_t uid) { return std::find(users.begin(), users.end(), uid) != users.end(); };
        return named(realUid) && named(effectiveUid) && trusted.Runs(pid);
    });
    if (!manager.Processes().Caching())
        std::fprintf(stderr, "QBXFlt: no process events from the kernel: every request looks its process up\n");
    std::unique_ptr<qbx::core::Driver> driver;
    const qbx::flt::NTSTATUS status = qbx::core::Driver::DriverEntry(manager, driver, LinuxPolicy());
    if (!qbx::flt::NT_SUCCESS(status)) {
        std::fprintf(stderr, "QBXFlt: the driver did not load, status %08X\n", static_cast<unsigned>(status));
        return 1;
    }

    std::vector<std::unique_ptr<AttachedFolder>> folders;
    for (const std::string& folder : options.folders) {
        auto attached = AttachedFolder::Attach(folder, options.engine, manager.AddVolume(folder), error);
        if (!attached) {
            std::fprintf(stderr, "QBXFlt Attach: %s\n", error.c_str());
            manager.UnloadFilter();
            DetachAll(folders, options.stopGrace);
            return 1;
        }
        std::fprintf(stderr, "QBXFlt Attach: %s\n", attached->Path().c_str());
        qbx::fuse::AuditFolderAttached(attached->Path());
        folders.push_back(std::move(attached));
    }
    (void)qbx::platform::ReportServiceRunning();

    int signal = 0;
    do {
        ::sigwait(&stop, &signal);
    } while (signal == SIGHUP);
    qbx::platform::SdNotify("STOPPING=1");
    manager.UnloadFilter();
    DetachAll(folders, options.stopGrace);
    driver.reset();
    return 0;
}
