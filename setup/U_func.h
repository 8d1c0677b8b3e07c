#pragma once
// The setup's installation routines: copying the program tree, the registry value of the
// installed folder, the two services and the filter's INF, rights, shortcuts, key material and
// the first password, restart. Each returns a flag or a text and leaves every message to the
// setup window.
//
// On this machine there is one build of every program, so the renaming of the other driver
// builds that a multi-architecture distribution needs, and the correction of the driver's
// image path (FixDriverImagePath), have nothing to do.
#include "platform/Result.h"
#include "platform/Shell.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qbx::setup {

inline constexpr std::string_view InstallKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\KRQBX";
inline constexpr std::string_view InstallPathValue = "QBXPath";
inline constexpr std::string_view ServiceName = "QBX_S";
inline constexpr std::string_view DriverName = "QBXFlt";
// The database server's service and executable on Linux.
inline constexpr std::string_view SqlServerService = "mssql-server";
inline constexpr std::string_view SqlServerExecutable = "/opt/mssql/bin/sqlservr";
// The program that carries out a section of an INF file, beside the other programs.
inline constexpr std::string_view InfTool = "qbxinf";
inline constexpr std::string_view InstalledFolderName = "QBX";
// The part laid onto the database server's service that makes it need the filter.
inline constexpr std::string_view SqlServerOrderingPart = "qbx";
// The boot-time unit that carries out the pending renames under systemd.
inline constexpr std::string_view PendingUnitName = "qbxpending.service";

bool ServiceInstalled(std::string_view name);
bool EnsureServiceRunning(std::string_view name);
// Registers the service (automatic start, root, error control ignore) without starting it: it
// needs the filter, which starts first. False only when the service manager cannot be opened.
bool InstallService(std::string_view name, std::string_view display, const std::filesystem::path& program);
// Carries out the INF's "DefaultInstall" with the INF tool and waits for it; true when the
// filter's service exists already or the tool succeeded.
bool InstallDriver(const std::filesystem::path& folder, std::string_view base);
// Nothing to correct here: the filter's service names its program in the installed folder.
void FixDriverImagePath(bool is64);

// The registered installed folder, or empty; a value naming a missing folder is deleted.
std::string ReadInstallPath();
void WriteInstallPath(const std::string& folder);

// An installed database server: its service or its executable.
bool SqlServerInstalled();

// Removes from the pending restart-time operations those that concern files below
// installFolder. False when the list cannot be read or written ("registerfalse").
bool ClearPendingRenames(const std::filesystem::path& installFolder);

// Copies the tree (links and names beginning with "." are skipped; an existing QBX.ini is kept
// with its settings and password). The result lists the files whose replacement could not even
// be scheduled for the restart ("instfalse").
std::vector<std::string> CopyFolderTree(const std::filesystem::path& source, const std::filesystem::path& target);
// False when the file cannot be replaced now and its replacement cannot be scheduled.
bool CopyOneFile(const std::filesystem::path& source, const std::filesystem::path& target, const std::string& name);
// The installed settings file made private to root (0600): false when that fails.
bool SecureSettingsFile(const std::filesystem::path& file);

// Place 1: the system-wide desktop folder of new users; 2: the system-wide programs menu, in
// a folder named by the "programs" text. Failures are silent.
inline constexpr int DesktopPlace = 1;
inline constexpr int ProgramsPlace = 2;
std::filesystem::path ShortcutFolder(int place, std::string_view programsName);
void CreateShortcut(const std::filesystem::path& target, std::string_view name, int place,
                    std::string_view programsName);

// The database server's service needs the filter: it starts after the filter and never opens
// its files before the folders are attached (under systemd the drop-in
// mssql-server.service.d/qbx.conf, as the package installs it).
void InstallSqlServerOrdering();

// Under systemd: the boot-time unit that carries out the pending renames before the filter
// starts. The built-in manager carries them out itself as it starts (qbxsc boot): nothing.
void InstallPendingRenamesStep(const std::filesystem::path& installFolder);

void RebootWindows();

// Key material and the first password, through the installed service program.
bool KeyMaterialExists();
platform::Status CreateKeyMaterial(const std::filesystem::path& installFolder);
bool PasswordStored(const std::filesystem::path& installFolder);
platform::Status StorePassword(const std::filesystem::path& installFolder, std::string_view password);
platform::Status ExportKey(const std::filesystem::path& installFolder, const std::filesystem::path& backup,
                           std::string_view passphrase);

}  // namespace qbx::setup
