// The open path: which opens are examined, and what an examined open may do once the file
// system has opened the file.

#include "ClearCache.h"
#include "Driver.h"
#include "FltHeaderFile.h"
#include "QueryStandardInfo.h"
#include "driver/fileform/HeaderTest.h"

namespace qbx::core {
namespace {

// The request asks for DELETE but the caller's original request had no READ_CONTROL; both examine
// paths let such an open stand without purging the cache.
bool IsDeleteOnly(const flt::CreateParameters& create) noexcept {
    return (create.DesiredAccess & flt::DELETE) != 0 && (create.OriginalDesiredAccess & flt::READ_CONTROL) == 0;
}

}  // namespace

flt::PreopStatus Driver::PreCreate(flt::CallbackData& data, const flt::FltObjects&) noexcept {
    if ((data.Iopb.Create.Options & flt::FILE_DIRECTORY_FILE) != 0) return flt::PreopStatus::SuccessNoCallback;
    flt::Process* requestor =
        data.RequestorThread != nullptr ? manager_.ThreadToProcess(*data.RequestorThread) : manager_.CurrentProcess();
    // Only the process recorded by the exemption port's client skips examination here. With no
    // client connected the stored value is null, and the non-null test keeps a null requestor from
    // matching it.
    if (requestor != nullptr && requestor == exemptProcess_.load()) return flt::PreopStatus::SuccessNoCallback;
    char processName[ProcessNameBytes];
    GetProcessName(processName);
    if (NamesEqual(processName, "services.exe") || AccessPolicy::IsSystemProcess(processName))
        return flt::PreopStatus::SuccessNoCallback;
    // The open goes on either way; returning with a callback is what brings it to PostCreate.
    return flt::PreopStatus::SuccessWithCallback;
}

flt::PostopStatus Driver::PostCreate(flt::CallbackData& data, const flt::FltObjects& objects) noexcept {
    char fileName[FileNameBytes] = {};
    char processName[ProcessNameBytes] = {};
    // Failed and reparsed opens have nothing to examine. A set top-level IRP marks an open issued
    // from inside another file system operation, which is left alone.
    if (!flt::NT_SUCCESS(data.IoStatus.Status) || data.IoStatus.Status == flt::STATUS_REPARSE ||
        manager_.GetTopLevelIrp() != flt::NO_TOP_LEVEL_IRP)
        return flt::PostopStatus::FinishedProcessing;
    flt::FileStandardInformation information;
    // A directory opened without FILE_DIRECTORY_FILE still gets here, so the standard information
    // is asked.
    if (!flt::NT_SUCCESS(QueryStandardInfo(manager_, objects, information)) || information.Directory)
        return flt::PostopStatus::FinishedProcessing;
    const flt::NTSTATUS named = GetFileName(data, objects, fileName);
    if (!flt::NT_SUCCESS(named)) {
        debug_.Printf(DBG_ERROR, "QBXFlt GetFileName False! Status=%08X FO=%08X\n", static_cast<std::uint32_t>(named),
                      manager_.FileObjectId(*objects.FileObject));
        return flt::PostopStatus::FinishedProcessing;
    }
    GetProcessName(processName);
    if (ExamineOpen(data, objects, processName, fileName) == OpenDecision::Cancel) {
        debug_.Printf(DBG_CREATE, "QBXFlt PostCreate: Cancel pn=%s Open fn=%s\n", processName, fileName);
        // Cancelling undoes an open the file system already completed; the status is then
        // rewritten to access denied, with no information.
        manager_.CancelFileOpen(*objects.Instance, *objects.FileObject);
        data.IoStatus = {flt::STATUS_ACCESS_DENIED, 0};
    }
    return flt::PostopStatus::FinishedProcessing;
}

Driver::OpenDecision Driver::ExamineOpen(flt::CallbackData& data, const flt::FltObjects& objects,
                                         const char* processName, const char* fileName) noexcept {
    // Information holds the create disposition. The value-2 bit is set for FILE_CREATED (2) and
    // FILE_OVERWRITTEN (3), so both take the created path.
    const std::uint64_t disposition = data.IoStatus.Information;
    if ((disposition & 2) != 0) return ExamineCreated(objects, processName, fileName);
    // Every disposition other than an open of an existing file, superseded for one, stands
    // unexamined.
    if (disposition != flt::FILE_OPENED) return OpenDecision::Stand;
    // Explorer opens that have no name or a skip-listed one stand without a record lookup.
    if (NamesEqual(processName, "explorer.exe") && (fileName[0] == '\0' || policy_.IsExplorerSkipName(fileName)))
        return OpenDecision::Stand;
    flt::ContextRef<StreamContext> record;
    if (!flt::NT_SUCCESS(flt::GetStreamContext(manager_, *objects.Instance, *objects.FileObject, record))) {
        // The first-sector test and the encipherment run once per file, however many open it.
        std::lock_guard serialised(HeaderLock(*objects.FileObject));
        // Checked again under the lock: a thread that waited may find the record another thread
        // set meanwhile, and must not test and encipher the file again.
        if (!flt::NT_SUCCESS(flt::GetStreamContext(manager_, *objects.Instance, *objects.FileObject, record)))
            return ExamineUnrecorded(data, objects, processName, fileName);
    }
    return ExamineRecorded(data, objects, processName, fileName, *record);
}

Driver::OpenDecision Driver::ExamineCreated(const flt::FltObjects& objects, const char* processName,
                                            const char* fileName) noexcept {
    // While export is forbidden, a new file from an export tool is refused. The server may create
    // files only while protection is on, and its new file is recorded with no flags, so it is not
    // plain.
    if (ExportForbidden() && policy_.IsExportTool(processName)) return OpenDecision::Cancel;
    if (!CurrentIsSqlServer(processName)) return OpenDecision::Stand;
    if (!ProtectionOn()) return OpenDecision::Cancel;
    SetStreamContext(Records(), objects, 0, fileName);
    return OpenDecision::Stand;
}

Driver::OpenDecision Driver::ExamineRecorded(flt::CallbackData& data, const flt::FltObjects& objects,
                                             const char* processName, const char* fileName,
                                             const StreamContext& record) noexcept {
    // With protection off, master.mdb is the only recorded file that stays openable.
    if (!ProtectionOn() && !policy_.IsMasterDatabase(fileName)) return OpenDecision::Cancel;
    debug_.Printf(DBG_CREATE, "QBXFlt PostCreate: GetStreamHandle pn=%s FO=%08X stmFlag=%08X fn=%s\n", processName,
                  manager_.FileObjectId(*objects.FileObject), record.stmFlags.load(), fileName);
    if (IsDeleteOnly(data.Iopb.Create) || CurrentIsSqlServer(processName)) return OpenDecision::Stand;
    // Other processes get the cached pages dropped first, so they read through the file system and
    // not through pages left by earlier opens; a failed purge refuses the open.
    return ClearCache(manager_, *objects.FileObject) ? OpenDecision::Stand : OpenDecision::Cancel;
}

Driver::OpenDecision Driver::ExamineUnrecorded(flt::CallbackData& data, const flt::FltObjects& objects,
                                               const char* processName, const char* fileName) noexcept {
    // Until a key is plugged an enciphered header cannot be told from any other first sector: the
    // server would be handed the stored bytes as plain, and its header writes would reach the disk
    // plain. So the server opens nothing it has no record of before then.
    if (!keyPlugged_.load() && CurrentIsSqlServer(processName)) return OpenDecision::Cancel;
    std::uint32_t flags = 0;
    FltHeaderFile file(*this, objects);
    // When GetFileHeader reports false, the open stands and no record is set.
    if (!fileform::GetFileHeader(file, cipher_, &flags, fileName, debug_)) return OpenDecision::Stand;
    if (!ProtectionOn() && !policy_.IsMasterDatabase(fileName)) return OpenDecision::Cancel;
    debug_.Printf(DBG_CREATE, "QBXFlt PostCreate: GetFileHeader pn=%s FO=%08X stmFlag=%08X fn=%s\n", processName,
                  manager_.FileObjectId(*objects.FileObject), flags, fileName);
    if (CurrentIsSqlServer(processName)) {
        // The server's plain files are enciphered in place, log files excepted. Only a successful
        // encipherment clears the plain flag, so after a failure the file is recorded as plain.
        if ((flags & fileform::STM_PLAIN) != 0 && !AccessPolicy::IsLogFile(fileName) &&
            flt::NT_SUCCESS(fileform::DoEncryptFile(file, cipher_, debug_))) {
            debug_.Printf(DBG_CREATE, "QBXFlt PostCreate: DoEncrypt File True fn=%s\n", fileName);
            flags &= ~fileform::STM_PLAIN;
        }
        // Setting this record sends later opens of the file to ExamineRecorded.
        SetStreamContext(Records(), objects, flags, fileName);
        return OpenDecision::Stand;
    }
    if (IsDeleteOnly(data.Iopb.Create)) return OpenDecision::Stand;
    // Other processes are refused a file whose header flags say plain; otherwise, as in
    // ExamineRecorded, the cache is dropped first.
    if ((flags & fileform::STM_PLAIN) != 0) return OpenDecision::Cancel;
    return ClearCache(manager_, *objects.FileObject) ? OpenDecision::Stand : OpenDecision::Cancel;
}

std::mutex& Driver::HeaderLock(const flt::FileObject& file) noexcept {
    // Streams share a fixed set of locks: two files may wait for each other, one file never
    // holds two.
    const auto stream = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(manager_.FsContext(file)));
    // The stream's FsContext pointer is multiplied and its bits from 32 up, taken modulo the table
    // size, pick the lock, so every open of one stream takes the same lock.
    return headerLocks_[(stream * 0x9E3779B97F4A7C15u >> 32) % headerLocks_.size()];
}

}  // namespace qbx::core
