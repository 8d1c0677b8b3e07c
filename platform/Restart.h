#pragma once
// Moving and deleting files at the next restart, and the restart itself.
//
// The pending operations are the multi-string value "PendingFileRenameOperations" of the
// Session Manager key in the registry: pairs of source and target, where an empty target
// deletes the source and a target beginning with "!" may replace an existing file. The
// boot-time step (the program qbxpending) carries them out in order and clears the value.

#include "platform/Result.h"

#include <string>
#include <string_view>
#include <vector>

namespace qbx::platform {

inline constexpr std::string_view SessionManagerKey =
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager";
inline constexpr std::string_view PendingRenamesValue = "PendingFileRenameOperations";

struct PendingRename {
    std::string source;
    std::string target;  // empty: delete the source
    bool replaceExisting = false;

    bool operator==(const PendingRename&) const = default;
};

// Appends one operation. An empty target schedules the deletion of source.
Status MoveFileAtRestart(const std::string& source, const std::string& target, bool replaceExisting);

// The pending operations; none when the value is absent. A value of an odd number of entries
// has its last, incomplete one dropped.
Result<std::vector<PendingRename>> ReadPendingRenames();
Status WritePendingRenames(const std::vector<PendingRename>& operations);

// The boot-time step: carries out every pending operation in order, then clears the value.
// The result lists, one line each, the operations that failed.
std::vector<std::string> CarryOutPendingRenames();

// Asks the machine to restart with the command in QBX_RESTART_COMMAND (an argument vector
// separated by blanks), else "systemctl reboot" under systemd and "reboot" elsewhere.
Status RequestRestart();

}  // namespace qbx::platform
