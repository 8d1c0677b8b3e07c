#pragma once
// The filter host's audit records, in its journal as the service writes its own: one line each,
// a stable QBX_EVENT= word first, names of files and programs escaped (platform/Journal.h).
//   QBX_EVENT=folder-attached folder=PATH
//   QBX_EVENT=folder-detached folder=PATH [cut-off=yes]   (files still open were cut off)
//   QBX_EVENT=access-refused process=NAME pid=PID uid=UID access=read|write|read-write file=PATH
// A refusal is recorded at most once a minute per process and file.

#include "driver/flt/NtStatus.h"
#include "driver/fuse/LinuxProcesses.h"
#include "driver/fuse/Requestor.h"

#include <string_view>

namespace qbx::fuse {

void AuditFolderAttached(std::string_view folder);
void AuditFolderDetached(std::string_view folder, bool cutOff);

// An open of file with flags by process that ended with status: recorded when the filter refused
// access, at most once a minute per process and file.
void AuditOpenEnded(flt::NTSTATUS status, LinuxProcess& process, const Requestor& who, std::string_view file,
                    int flags) noexcept;

}  // namespace qbx::fuse
