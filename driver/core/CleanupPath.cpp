// The close path: another process's last handle of a protected file takes the cached data with it.

#include "ClearCache.h"
#include "Driver.h"

namespace qbx::core {

flt::PreopStatus Driver::PreCleanup(flt::CallbackData&, const flt::FltObjects& objects) noexcept {
    flt::ContextRef<StreamContext> record;
    if (!flt::NT_SUCCESS(flt::GetStreamContext(manager_, *objects.Instance, *objects.FileObject, record)))
        return flt::PreopStatus::SuccessNoCallback;
    if ((record->stmFlags.load() & fileform::STM_PLAIN) != 0) return flt::PreopStatus::SuccessNoCallback;
    char processName[ProcessNameBytes];
    GetProcessName(processName);
    if (CurrentIsSqlServer(processName)) return flt::PreopStatus::SuccessNoCallback;
    debug_.Printf(DBG_CLEANUP, "QBXFlt PreCleanup: clear Cache fn=%s\n", record->FileName);
    ClearCache(manager_, *objects.FileObject);
    return flt::PreopStatus::SuccessNoCallback;
}

}  // namespace qbx::core
