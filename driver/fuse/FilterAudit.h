#pragma once
// The filter host's audit records, in its journal as the service writes its own: one line each,
// a stable QBX_EVENT= word first, names of files and programs escaped (platform/Journal.h).
//   QBX_EVENT=folder-attached folder=PATH
//   QBX_EVENT=folder-detached folder=PATH [cut-off=yes]   (files still open were cut off)
//   QBX_EVENT=access-refused process=NAME pid=PID uid=UID access=read|write|read-write file=PATH
// A refusal is recorded at most once a minute per process and file.

#include "driver/flt/NtStatus.h"
#include "driver/fuse/LinuxProcesses.h"
#include "driver/fuse/RefusalRateLimit.h"
#include "driver/fuse/Requestor.h"

#include <functional>
#include <string_view>
#include <utility>

namespace qbx::fuse {

using JournalSink = std::function<void(std::string_view line)>;

void AuditFolderAttached(std::string_view folder);
void AuditFolderDetached(std::string_view folder, bool cutOff);

// Records the open refusals of processes, rate-limited.
class RefusalAudit {
public:
    RefusalAudit(JournalSink journal, std::function<RefusalRateLimit::Clock::time_point()> clock)
        : journal_(std::move(journal)), clock_(std::move(clock)) {}

    // An open of file with flags that ended with status: recorded when the filter refused access.
    void OpenEnded(flt::NTSTATUS status, LinuxProcess& process, const Requestor& who, std::string_view file,
                   int flags) noexcept;

private:
    JournalSink journal_;
    std::function<RefusalRateLimit::Clock::time_point()> clock_;
    RefusalRateLimit limit_;
};

// The daemon's own: to its journal, on the steady clock.
RefusalAudit& DaemonRefusalAudit();

}  // namespace qbx::fuse
