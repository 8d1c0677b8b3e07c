#pragma once
// The uninstaller's routines: the services, the filter's INF uninstall, the registry key, the
// shortcuts, the installed folder and the key material. Failures are silent; what matters to
// the user is said by the window.
#include <filesystem>
#include <string>
#include <string_view>

namespace qbx::setup::unrig {

void StopAndDeleteService(std::string_view name);
void DeleteInstallKey();
// Carries out the INF's "DefaultUninstall" and waits for it: the filter is stopped, its folders
// detached and its service gone before the folder that holds the INF is deleted.
void UninstallDriver(const std::filesystem::path& programFolder);
// The database server's service no longer needs the filter.
void RemoveSqlServerOrdering();
// Under systemd: the boot-time unit of the pending renames, disabled and removed.
void RemovePendingRenamesStep();
void DeleteFileOrSchedule(const std::filesystem::path& file);

// Whether folder may be deleted whole: it is the registered installed folder (the same folder,
// not a link to it) and holds an installation (the uninstaller and the filter's INF).
bool IsRegisteredInstallation(const std::filesystem::path& folder, const std::string& registered);
// Deletes the tree without following a link (a link is removed, never its target) and without
// crossing into another mounted file system (such a folder and the folders above it stay).
// What cannot be deleted now is scheduled for the restart.
void DeleteFolderTree(const std::filesystem::path& folder);

// Shortcuts of the names the current language gives.
void DeleteShortcuts(std::string_view consoleName, std::string_view uninstallerName, std::string_view programsName);

// The key material, and what the service made beside it (certificate, its key) and the logs
// of the services.
bool KeyMaterialPresent();
void DeleteKeyMaterial();
void DeleteServiceFiles();

}  // namespace qbx::setup::unrig
