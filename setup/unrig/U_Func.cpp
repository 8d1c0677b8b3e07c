/*
 * The uninstaller's routines: they stop and delete services, remove the install key, run the INF
 * tool's DefaultUninstall, and take out the database ordering and the boot-time pending-renames
 * unit. They also delete the key material, service files, shortcuts and the installed folder.
 * System paths go through platform::RootPath, and a file that cannot be deleted now is queued with
 * MoveFileAtRestart with an empty target. Results are mostly discarded, so one failed step does
 * not stop the steps after it.
 */
#include "setup/unrig/U_Func.h"

#include "platform/ProcessStart.h"
#include "platform/Registry.h"
#include "platform/Restart.h"
#include "platform/Root.h"
#include "platform/Scm.h"
#include "platform/Shell.h"
#include "platform/UniqueFd.h"
#include "setup/U_func.h"

#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qbx::setup::unrig {
namespace {

namespace fs = std::filesystem;

// Whether this file exists is what KeyMaterialPresent reports.
constexpr std::string_view KeyMaterialFile = "/etc/qbx/keymaterial";
// The service's certificate and its key, and the built-in service manager's logs of the two
// services.
constexpr std::array<std::string_view, 4> ServiceFiles = {"/etc/qbx/qbx_s.crt", "/etc/qbx/qbx_s.key",
                                                          "/var/log/qbx/qbx_s.log", "/var/log/qbx/qbxflt.log"};

// Deletes the entries of the open folder, then reports whether it is now empty. Never follows
// a link, never enters a folder of another device.
bool DeleteEntries(int folderFd, const fs::path& path, dev_t device) {
    // fdopendir takes over the descriptor that it is given and closedir closes it, so a duplicate
    // is listed while folderFd stays open for fstatat, openat and unlinkat, and for the caller.
    const int listFd = ::dup(folderFd);
    DIR* list = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (list == nullptr) {
        if (listFd >= 0) ::close(listFd);
        return false;
    }
    bool empty = true;
    while (const dirent* entry = ::readdir(list)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat status {};
        // An entry that vanished or cannot be stat'ed is skipped without marking the folder as not
        // empty.
        if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(status.st_mode)) {
            // device is that of the top folder and is passed down unchanged, so any folder on
            // another file system, at any depth, is left alone.
            if (status.st_dev != device) {
                empty = false;  // another file system mounted here: not ours to empty
                continue;
            }
            // If the entry was replaced by a link after fstatat, O_NOFOLLOW makes openat fail, and
            // the entry is kept.
            const platform::UniqueFd inner(
                ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // A subfolder that could not be fully emptied is not removed, and neither is any
            // folder above it.
            if (inner.Get() < 0 || !DeleteEntries(inner.Get(), path / name, device)) {
                empty = false;
                continue;
            }
            // A folder whose removal is queued counts as gone, so its parent is still removed or
            // queued.
            if (::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) != 0 &&
                !platform::MoveFileAtRestart((path / name).string(), "", false))
                empty = false;
        } else if (::unlinkat(folderFd, name.c_str(), 0) != 0) {
            // Links, files and other entries that are not folders are unlinked; if that fails, the
            // deletion is queued instead.
            if (!platform::MoveFileAtRestart((path / name).string(), "", false)) empty = false;
        }
    }
    ::closedir(list);
    // true means every entry was deleted or queued; the caller removes the folder itself.
    return empty;
}

// Neither path is followed through a link; a must be a folder, and the two match on device and
// inode, so "/opt/QBX/" and "/opt/QBX" are the same folder.
bool SameFolder(const fs::path& a, const fs::path& b) {
    struct stat first {};
    struct stat second {};
    return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 && S_ISDIR(first.st_mode) &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

// It does nothing if the manager cannot be opened; otherwise it stops the service before deleting
// it and ignores both results.
void StopAndDeleteService(std::string_view name) {
    platform::Result<std::unique_ptr<platform::ServiceManager>> manager = platform::OpenServiceManager();
    if (!manager) return;
    (void)(*manager)->StopService(std::string(name));
    (void)(*manager)->DeleteService(std::string(name));
}

void DeleteInstallKey() {
    // Only the KRQBX subkey is deleted, and a failure is ignored.
    if (platform::Result<platform::RegistryKey> software = platform::RegistryKey::Open("HKEY_LOCAL_MACHINE\\SOFTWARE"))
        (void)software->DeleteSubKey("KRQBX");
}

// The INF tool is run from the program folder with DefaultUninstall and the INF's path, and its
// result is ignored.
void UninstallDriver(const fs::path& programFolder) {
    (void)platform::RunProcess({(programFolder / std::string(InfTool)).string(), "DefaultUninstall", "132",
                                (programFolder / "QBXFlt.inf").string()});
}

void RemoveSqlServerOrdering() {
    if (platform::Result<std::unique_ptr<platform::ServiceManager>> manager = platform::OpenServiceManager())
        (void)(*manager)->RemoveDependencies(std::string(SqlServerService), std::string(SqlServerOrderingPart));
}

void RemovePendingRenamesStep() {
    // Only systemd has the pending-renames unit; the unit is disabled before its file is deleted.
    if (platform::ChosenServiceBackend() != platform::ServiceBackend::Systemd) return;
    (void)platform::RunCommand({"systemctl", "disable", std::string(PendingUnitName)});
    DeleteFileOrSchedule(platform::RootPath("/etc/systemd/system") / std::string(PendingUnitName));
}

void DeleteFileOrSchedule(const fs::path& file) {
    // A file that is already missing counts as deleted, and any other failure is queued for
    // restart.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) (void)platform::MoveFileAtRestart(file.string(), "", false);
}

// The folder must itself be a folder rather than a link, be the registered folder by device and
// inode, and hold Unrig and QBXFlt.inf; an empty registration is refused at once.
bool IsRegisteredInstallation(const fs::path& folder, const std::string& registered) {
    struct stat status {};
    if (registered.empty() || ::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    return SameFolder(folder, registered) && ::lstat((folder / "Unrig").c_str(), &status) == 0 &&
           ::lstat((folder / "QBXFlt.inf").c_str(), &status) == 0;
}

void DeleteFolderTree(const fs::path& folder) {
    // O_NOFOLLOW makes a link given as the folder fail to open, and nothing is deleted then.
    const platform::UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (top.Get() < 0 || ::fstat(top.Get(), &status) != 0) return;
    // If entries were only queued, rmdir fails on a folder that is not empty, and the folder's own
    // deletion is queued after them.
    if (DeleteEntries(top.Get(), folder, status.st_dev) && ::rmdir(folder.c_str()) != 0)
        (void)platform::MoveFileAtRestart(folder.string(), "", false);
}

// The desktop holds only the console shortcut, while the menu folder holds both and is removed
// only if nothing else is left in it.
void DeleteShortcuts(std::string_view consoleName, std::string_view uninstallerName, std::string_view programsName) {
    (void)platform::RemoveShortcut(ShortcutFolder(DesktopPlace, programsName), consoleName);
    const fs::path menu = ShortcutFolder(ProgramsPlace, programsName);
    (void)platform::RemoveShortcut(menu, consoleName);
    (void)platform::RemoveShortcut(menu, uninstallerName);
    ::rmdir(menu.c_str());
}

bool KeyMaterialPresent() {
    struct stat status {};
    // lstat makes a link at this path count as present, whatever it points to.
    return ::lstat(platform::RootPath(KeyMaterialFile).c_str(), &status) == 0;
}

void DeleteKeyMaterial() { DeleteFileOrSchedule(platform::RootPath(KeyMaterialFile)); }

// The log folder is removed only when it is empty, because rmdir fails on anything else and its
// result is ignored.
void DeleteServiceFiles() {
    for (const std::string_view file : ServiceFiles) DeleteFileOrSchedule(platform::RootPath(file));
    ::rmdir(platform::RootPath("/var/log/qbx").c_str());
}

}  // namespace qbx::setup::unrig
