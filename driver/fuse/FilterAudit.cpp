/*
 * Writes the filter host's audit lines to the journal. Folder attach and detach are always
 * written. An open is written only when it ended with STATUS_ACCESS_DENIED, and only if a single
 * RefusalRateLimit shared by every call admits it for that pid and file. Names of folders, files
 * and processes go through JournalValue.
 */
#include "driver/fuse/FilterAudit.h"

#include "driver/fuse/RefusalRateLimit.h"
#include "platform/Journal.h"

#include <fcntl.h>

#include <string>

namespace qbx::fuse {

namespace {

// Only the access-mode bits count. Anything but O_WRONLY or O_RDWR is reported as read, so
// O_RDONLY with extra flags still reads "read".
std::string_view AccessOf(int flags) noexcept {
    switch (flags & O_ACCMODE) {
        case O_WRONLY:
            return "write";
        case O_RDWR:
            return "read-write";
        default:
            return "read";
    }
}

}  // namespace

void AuditFolderAttached(std::string_view folder) {
    platform::WriteJournalLine("QBX_EVENT=folder-attached folder=" + platform::JournalValue(folder));
}

void AuditFolderDetached(std::string_view folder, bool cutOff) {
    // The cut-off mark is added only when it is true, so a plain detach has no field for it.
    platform::WriteJournalLine("QBX_EVENT=folder-detached folder=" + platform::JournalValue(folder) +
                               (cutOff ? " cut-off=yes" : ""));
}

void AuditOpenEnded(flt::NTSTATUS status, LinuxProcess& process, const Requestor& who, std::string_view file,
                    int flags) noexcept {
    if (status != flt::STATUS_ACCESS_DENIED) return;
    // A function-local static: every call shares the same limiter, and C++ builds it once even
    // when threads race to the first call.
    static RefusalRateLimit limit;
    try {
        // Admit gets the pid, the file and the current time, and a false answer drops the record.
        // Building the strings may throw, which the catch below absorbs.
        if (!limit.Admit(process.Pid, file, RefusalRateLimit::Clock::now())) return;
        platform::WriteJournalLine("QBX_EVENT=access-refused process=" + platform::JournalValue(process.Name()) +
                                   " pid=" + std::to_string(process.Pid) + " uid=" + std::to_string(who.Uid()) +
                                   " access=" + std::string(AccessOf(flags)) + " file=" + platform::JournalValue(file));
    } catch (...) {
        // Out of memory: the refusal stands, only its record is lost.
    }
}

}  // namespace qbx::fuse
