#pragma once
// Who may do what with the database server's files: the process classes, their name lists and
// the path tests of the open path. The name lists are data a host may extend (the Linux host
// adds its executables' names) and a host may demand more than a name before a process counts
// as the database server.

#include "driver/flt/Objects.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qbx::core {

struct PolicyConfiguration {
    std::vector<std::string> SqlServerNames{"sqlservr.exe"};
    std::vector<std::string> ExportToolNames{"dtswiz.exe", "mmc.exe", "bcp.exe", "DTSWizard.exe"};
    // Asked only for a process whose name is a database server's: false makes it an ordinary
    // process. Empty: the name decides.
    std::function<bool(flt::Process& process)> TrustedSqlServer;
    char PathSeparator = '\\';  // of the paths the host names files with
};

class AccessPolicy {
public:
    explicit AccessPolicy(PolicyConfiguration configuration) : configuration_(std::move(configuration)) {}

    bool IsSqlServer(std::string_view processName) const noexcept;
    // The name test and, when the host asks for one, its check of the process.
    bool IsSqlServerProcess(std::string_view processName, flt::Process* process) const noexcept;
    bool IsExportTool(std::string_view processName) const noexcept;
    static bool IsSystemProcess(std::string_view processName) noexcept;
    // Files "explorer.exe" may open without examination.
    bool IsExplorerSkipName(std::string_view path) const noexcept;
    // The last path component is "master.mdb".
    bool IsMasterDatabase(std::string_view path) const noexcept;
    // The extension (from the last ".") is ".LDF".
    static bool IsLogFile(std::string_view path) noexcept;
    char Separator() const noexcept { return configuration_.PathSeparator; }

private:
    std::string_view LastComponent(std::string_view path) const noexcept;

    PolicyConfiguration configuration_;
};

// ASCII case is ignored; other bytes compare as they are.
bool NamesEqual(std::string_view a, std::string_view b) noexcept;

}  // namespace qbx::core
