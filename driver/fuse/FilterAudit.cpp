#include "driver/fuse/FilterAudit.h"

#include "platform/Journal.h"

#include <fcntl.h>

#include <string>

namespace qbx::fuse {

namespace {

std::string_view AccessOf(int flags) noexcept {
    switch (flags & O_ACCMODE) {
        case O_WRONLY: return "write";
        case O_RDWR: return "read-write";
        default: return "read";
    }
}

}  // namespace

void AuditFolderAttached(std::string_view folder) {
    platform::WriteJournalLine("QBX_EVENT=folder-attached folder=" + platform::JournalValue(folder));
}

void AuditFolderDetached(std::string_view folder, bool cutOff) {
    platform::WriteJournalLine("QBX_EVENT=folder-detached folder=" + platform::JournalValue(folder) +
                               (cutOff ? " cut-off=yes" : ""));
}

void RefusalAudit::OpenEnded(flt::NTSTATUS status, LinuxProcess& process, const Requestor& who, std::string_view file,
                             int flags) noexcept {
    if (status != flt::STATUS_ACCESS_DENIED) return;
    try {
        if (!limit_.Admit(process.Pid, file, clock_())) return;
        journal_("QBX_EVENT=access-refused process=" + platform::JournalValue(process.Name()) +
                 " pid=" + std::to_string(process.Pid) + " uid=" + std::to_string(who.Uid()) +
                 " access=" + std::string(AccessOf(flags)) + " file=" + platform::JournalValue(file));
    } catch (...) {
        // Out of memory: the refusal stands, only its record is lost.
    }
}

RefusalAudit& DaemonRefusalAudit() {
    static RefusalAudit audit(&platform::WriteJournalLine, &RefusalRateLimit::Clock::now);
    return audit;
}

}  // namespace qbx::fuse
