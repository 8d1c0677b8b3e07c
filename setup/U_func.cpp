/*
 * Carries out the setup's installation steps on a Linux host through the platform layer: service
 * queries and creation, copying the distribution tree, the registered install path, pruning of the
 * restart-time rename list, shortcuts, and the boot-time systemd unit. The copy path is chained:
 * CopyFolderTree walks the tree and calls CopyOneFile for each regular file. CopyOneFile tries an
 * immediate CopyFileBytes and otherwise falls back to CopyForRestart, which stages a copy and
 * schedules a move for the restart. Key material, the first password and the key backup are all
 * handed to the installed service program, with secrets written to its standard input. Each
 * routine returns a flag, a text or a Status and shows nothing itself.
 */
#include "setup/U_func.h"

#include "platform/FileUpdate.h"
#include "platform/ProcessStart.h"
#include "platform/Profile.h"
#include "platform/Registry.h"
#include "platform/Restart.h"
#include "platform/Root.h"
#include "platform/Scm.h"
#include "platform/ScmSystemd.h"
#include "platform/Security.h"
#include "platform/UniqueFd.h"
#include "secret/Secret.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qbx::setup {
namespace {

namespace fs = std::filesystem;

// Collapses the platform Result into a pointer so callers test only for null; the error text is
// dropped, so an unopenable manager shows up only as false or as nothing done in the callers.
std::unique_ptr<platform::ServiceManager> OpenManager() {
    platform::Result<std::unique_ptr<platform::ServiceManager>> manager = platform::OpenServiceManager();
    return manager ? std::move(*manager) : nullptr;
}

// A plain text prefix test: with folder "/opt/QBX/", both "/opt/QBX/a" and "/opt/QBX/" match, but
// "/opt/QBXold/a" does not. That is why callers pass the folder with its trailing separator. An
// empty folder matches nothing.
bool Below(std::string_view path, const std::string& folder) { return !folder.empty() && path.starts_with(folder); }

// Exists as anything, a dangling link included.
bool Present(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Also succeeds when the entry was already gone (ENOENT), so "absent afterwards" counts as
// success; unlink removes a link itself, never its target.
bool DeleteNow(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// A byte-for-byte copy that never follows a link at either end; the new file gets the
// source's permission bits (without set-id bits) and is root's.
bool CopyFileBytes(const fs::path& source, const fs::path& target) {
    // O_NOFOLLOW makes the open fail when the last component of the source is a symbolic link.
    const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    struct stat status {};
    // Wrapped before the fstat check so every early return below closes the source descriptor.
    const platform::UniqueFd input(in);
    // Only regular files are copied; a directory, device or FIFO returns false before any target
    // is created.
    if (::fstat(in, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    // O_TRUNC reuses an existing regular target. The mode argument masks off set-id and sticky
    // bits, but it applies only when the file is newly created, and the umask still filters it.
    const platform::UniqueFd output(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, status.st_mode & 0777));
    if (output.Get() < 0) return false;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than treated as a failure.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        // write may take fewer bytes than asked. The inner loop advances put until the whole chunk
        // is out: with got 65536 and a first write of 40000, the next call writes the remaining
        // 25536 from buffer + 40000.
        for (ssize_t put = 0; put < got;) {
            const ssize_t wrote = ::write(output.Get(), buffer + put, static_cast<std::size_t>(got - put));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) return false;
            put += wrote;
        }
    }
    // fchmod sets the bits again because the open's mode was filtered by the umask, or ignored
    // when the target already existed. fsync makes the bytes durable before success is reported.
    return ::fchmod(output.Get(), status.st_mode & 0777) == 0 && ::fsync(output.Get()) == 0;
}

// The copy that a file in use could not take now, put in place at the restart.
bool CopyForRestart(const fs::path& source, const fs::path& target) {
    // The staged copy sits beside the target with "1" appended, e.g. /opt/QBX/QBXFlt1 for
    // /opt/QBX/QBXFlt, the same name the restart test stages by hand.
    const fs::path alt = target.string() + "1";
    (void)CopyFileBytes(source, alt);
    // The returned flag reports only whether the restart-time move of the staged copy onto the
    // target could be scheduled.
    return static_cast<bool>(platform::MoveFileAtRestart(alt.string(), target.string(), true));
}

fs::path ProgramIn(const fs::path& folder, std::string_view name) { return folder / std::string(name); }

// Runs the installed service program, feeding input on its standard input. A process that cannot
// be started yields its error; a nonzero exit yields the program's collected output as the error
// text.
platform::Status RunServiceProgram(const fs::path& installFolder, std::vector<std::string> arguments,
                                   std::string_view input = {}) {
    // The program's path goes in front of the caller's arguments: {"--init-key"} becomes
    // {"<installFolder>/QBX_S", "--init-key"}.
    arguments.insert(arguments.begin(), ProgramIn(installFolder, ServiceName).string());
    platform::Result<platform::ProcessOutput> ran = platform::RunProcess(arguments, input);
    if (!ran) return platform::Fail(ran.Error());
    if (ran->exitCode != 0) return platform::Fail(ran->output);
    return platform::Status::Ok();
}

// Builds a oneshot systemd unit that runs qbxpending from the installed folder early at boot. It
// has no default dependencies and runs after local filesystems, before qbxflt.service and
// sysinit.target, and only when /etc/qbx exists. It has no network. RemainAfterExit keeps the unit
// active after its single run.
std::string PendingUnit(const fs::path& installFolder) {
    return "[Unit]\nDescription=QBX: carry out the file moves and deletions left for the next start\n"
           "DefaultDependencies=no\nAfter=local-fs.target\nBefore=qbxflt.service sysinit.target\n"
           "ConditionPathExists=/etc/qbx\n\n[Service]\nType=oneshot\nExecStart=" +
           platform::SystemdCommandLine({(installFolder / "qbxpending").string()}) +
           "\nRemainAfterExit=yes\nNoNewPrivileges=yes\nRestrictAddressFamilies=AF_UNIX\n"
           "SystemCallArchitectures=native\nPrivateNetwork=yes\n\n[Install]\nWantedBy=multi-user.target\n";
}

}  // namespace

// True only when the manager opens and a service by that name can be opened; any failure reads as
// not installed.
bool ServiceInstalled(std::string_view name) {
    const std::unique_ptr<platform::ServiceManager> manager = OpenManager();
    return manager && manager->OpenService(std::string(name));
}

// A service already running is success without a start request; otherwise the start request's
// result is returned. A missing service or an unreadable state gives false.
bool EnsureServiceRunning(std::string_view name) {
    const std::unique_ptr<platform::ServiceManager> manager = OpenManager();
    if (!manager || !manager->OpenService(std::string(name))) return false;
    platform::Result<platform::ServiceState> state = manager->QueryStatus(std::string(name));
    if (!state) return false;
    if (*state == platform::ServiceState::Running) return true;
    return static_cast<bool>(manager->StartService(std::string(name), {}));
}

bool InstallService(std::string_view name, std::string_view display, const fs::path& program) {
    // An existing service is left as it is, its configuration included, and counts as success.
    if (ServiceInstalled(name)) return true;
    const std::unique_ptr<platform::ServiceManager> manager = OpenManager();
    if (!manager) return false;
    platform::ServiceConfig config;
    config.displayName = std::string(display);
    config.startType = platform::StartType::Automatic;
    config.errorControl = platform::ErrorControl::Ignore;
    config.command = {program.string()};
    // The dependency on the filter's service means the manager starts the filter before this
    // service.
    config.dependencies = {std::string(DriverName)};
    (void)manager->CreateService(std::string(name), config);
    return true;
}

// Runs the INF tool from the same folder on <base>.inf, e.g. base "QBXFlt" gives
// folder/QBXFlt.inf; it is skipped when the filter's service already exists.
bool InstallDriver(const fs::path& folder, std::string_view base) {
    if (ServiceInstalled(DriverName)) return true;
    const fs::path inf = folder / (std::string(base) + ".inf");
    platform::Result<platform::ProcessOutput> ran =
        platform::RunProcess({ProgramIn(folder, InfTool).string(), "DefaultInstall", "132", inf.string()});
    // Only a run that started and exited with status 0 counts; the tool's output is not kept.
    return ran && ran->exitCode == 0;
}

void FixDriverImagePath(bool) {
    // The filter's service already names its program in the installed folder; there is no
    // system drivers folder to point it at.
}

// No key, or an absent or empty value, gives empty. A value whose directory check fails, or which
// names something other than a directory, is deleted from the key, so later reads also give empty.
std::string ReadInstallPath() {
    platform::Result<platform::RegistryKey> key = platform::RegistryKey::Open(InstallKey);
    if (!key) return {};
    platform::Result<std::string> path = key->ReadString(InstallPathValue);
    if (!path || path->empty()) return {};
    std::error_code error;
    if (!fs::is_directory(*path, error)) {
        (void)key->DeleteValue(InstallPathValue);
        return {};
    }
    return *path;
}

// A key that cannot be created or a failed write passes silently. The text is stored as given; the
// tests register it with a trailing '/'.
void WriteInstallPath(const std::string& folder) {
    if (platform::Result<platform::RegistryKey> key = platform::RegistryKey::Create(InstallKey); key)
        (void)key->WriteString(InstallPathValue, folder);
}

// Either sign is enough; the executable is looked up through RootPath, which the tests point into
// a temporary root.
bool SqlServerInstalled() {
    return ServiceInstalled(SqlServerService) || Present(platform::RootPath(SqlServerExecutable));
}

bool ClearPendingRenames(const fs::path& installFolder) {
    platform::Result<std::vector<platform::PendingRename>> pending = platform::ReadPendingRenames();
    if (!pending) return false;
    // Appending an empty component adds the trailing separator, /opt/QBX becoming /opt/QBX/, so
    // Below matches only operations inside the folder.
    const std::string folder = (installFolder / "").string();
    const auto earlier = [&](const platform::PendingRename& operation) {
        return Below(operation.source, folder) || Below(operation.target, folder);
    };
    // remove_if moves the operations that concern neither end of the folder to the front, in their
    // order; kept marks where the leftovers begin.
    const auto kept = std::remove_if(pending->begin(), pending->end(), earlier);
    // When nothing matched, the list is left untouched and is not written back.
    if (kept == pending->end()) return true;
    pending->erase(kept, pending->end());
    return static_cast<bool>(platform::WritePendingRenames(*pending));
}

// Depth-first: each target folder is created before its contents are copied. Errors in creating
// folders or in the entry checks go into error without stopping the walk, and a source folder that
// cannot be listed contributes nothing.
std::vector<std::string> CopyFolderTree(const fs::path& source, const fs::path& target) {
    std::vector<std::string> unscheduled;
    std::error_code error;
    fs::create_directories(target, error);
    for (const fs::directory_entry& entry : fs::directory_iterator(source, error)) {
        const std::string name = entry.path().filename().string();
        // Hidden names and links of every kind are skipped, so a link is never copied or followed.
        if (name.starts_with('.') || entry.is_symlink(error)) continue;
        if (entry.is_directory(error)) {
            const std::vector<std::string> inner = CopyFolderTree(entry.path(), target / name);
            unscheduled.insert(unscheduled.end(), inner.begin(), inner.end());
        } else if (entry.is_regular_file(error)) {
            // A reinstall keeps the settings, the password among them.
            if (name == "QBX.ini" && Present(target / name)) continue;
            // Each file that could neither be copied now nor staged for the restart is reported by
            // its target path.
            if (!CopyOneFile(source, target, name)) unscheduled.push_back((target / name).string());
        }
    }
    return unscheduled;
}

bool CopyOneFile(const fs::path& source, const fs::path& target, const std::string& name) {
    const fs::path src = source / name;
    const fs::path dst = target / name;
    // When the target is absent or can be unlinked now, the copy goes straight in, with the
    // restart fallback if that copy fails.
    if (!Present(dst) || DeleteNow(dst)) return CopyFileBytes(src, dst) || CopyForRestart(src, dst);
    // A target that cannot be unlinked is renamed aside to <name>.bak, e.g. QBX_S.bak. That backup
    // is scheduled for deletion at the restart (empty target, flag false), which frees the name
    // for a new copy now.
    const fs::path bak = dst.string() + ".bak";
    if (::rename(dst.c_str(), bak.c_str()) == 0) {
        (void)platform::MoveFileAtRestart(bak.string(), "", false);
        return CopyFileBytes(src, dst) || CopyForRestart(src, dst);
    }
    // Neither unlink nor rename worked, so only the staged copy for the restart remains.
    return CopyForRestart(src, dst);
}

// The file is opened without following links and checked to be a regular file. Owner and mode are
// then changed through that descriptor, so the change lands on the file that was checked. uid and
// gid 0 are root's.
bool SecureSettingsFile(const fs::path& file) {
    const platform::UniqueFd settings(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    return settings.Get() >= 0 && ::fstat(settings.Get(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::fchown(settings.Get(), 0, 0) == 0 && ::fchmod(settings.Get(), 0600) == 0;
}

// Any place other than DesktopPlace, ProgramsPlace included, gives the programs menu with
// programsName as its subfolder.
fs::path ShortcutFolder(int place, std::string_view programsName) {
    if (place == DesktopPlace) return platform::RootPath("/etc/skel/Desktop");
    return platform::RootPath("/usr/share/applications") / std::string(programsName);
}

// The folder is created first; failures there and in the shortcut creation are dropped. The
// shortcut's working folder is the target's parent.
void CreateShortcut(const fs::path& target, std::string_view name, int place, std::string_view programsName) {
    const fs::path folder = ShortcutFolder(place, programsName);
    std::error_code error;
    fs::create_directories(folder, error);
    (void)platform::CreateShortcut(folder, name, target, target.parent_path());
}

// The filter's service is added as a dependency of the database server's service under the named
// part SqlServerOrderingPart; without a manager, nothing is done.
void InstallSqlServerOrdering() {
    if (const std::unique_ptr<platform::ServiceManager> manager = OpenManager())
        (void)manager->AddDependencies(std::string(SqlServerService), std::string(SqlServerOrderingPart),
                                       {std::string(DriverName)});
}

void InstallPendingRenamesStep(const fs::path& installFolder) {
    // Only the systemd backend gets the unit. The unit is enabled only when ReplaceFile wrote it,
    // and the enable command's outcome is dropped.
    if (platform::ChosenServiceBackend() != platform::ServiceBackend::Systemd) return;
    if (platform::ReplaceFile(platform::RootPath("/etc/systemd/system") / std::string(PendingUnitName),
                              PendingUnit(installFolder)))
        (void)platform::RunCommand({"systemctl", "enable", std::string(PendingUnitName)});
}

void RebootWindows() {
    // The restart is requested only once the shutdown privilege has been enabled.
    if (platform::EnableShutdownPrivilege()) (void)platform::RequestRestart();
}

// Present uses lstat, so even a link at this path counts as existing key material.
bool KeyMaterialExists() { return Present(platform::RootPath("/etc/qbx/keymaterial")); }

platform::Status CreateKeyMaterial(const fs::path& installFolder) {
    return RunServiceProgram(installFolder, {"--init-key"});
}

bool PasswordStored(const fs::path& installFolder) {
    // A missing or empty Password entry in section Ctrl means none is stored; the stored value is
    // the hash the tests check for.
    return !platform::ReadProfileString(installFolder / "QBX.ini", "Ctrl", "Password", "").empty();
}

platform::Status StorePassword(const fs::path& installFolder, std::string_view password) {
    // The secret reaches the program as one newline-terminated line on standard input, never on
    // its command line.
    secret::Secret line(password);
    line.Append("\n");
    return RunServiceProgram(installFolder, {"--set-password"}, line.View());
}

// The backup path goes on the command line, the passphrase on standard input.
platform::Status ExportKey(const fs::path& installFolder, const fs::path& backup, std::string_view passphrase) {
    secret::Secret line(passphrase);
    line.Append("\n");
    return RunServiceProgram(installFolder, {"--export-key", backup.string()}, line.View());
}

}  // namespace qbx::setup
