// The read path: the database server's reads of the header region that reach the disk are
// deciphered after they complete; everybody else reads the stored bytes.

#include "Driver.h"

#include <algorithm>

namespace qbx::core {
namespace {

// Requests carrying any of these flags go to the disk itself, so only they bring back the stored,
// enciphered bytes.
constexpr std::uint32_t DiskIoFlags = flt::IRP_NOCACHE | flt::IRP_PAGING_IO | flt::IRP_SYNCHRONOUS_PAGING_IO;

}  // namespace

flt::PreopStatus Driver::PreRead(flt::CallbackData& data, const flt::FltObjects& objects, void*& completion) noexcept {
    const flt::ReadWriteParameters& parameters = data.Iopb.ReadWrite;
    // A zero-length read has nothing to decipher.
    if (parameters.Length == 0) return flt::PreopStatus::SuccessNoCallback;
    flt::ContextRef<StreamContext> record;
    // A file with no stream record is not in the driver's charge, so its reads pass through
    // untouched.
    if (!flt::NT_SUCCESS(flt::GetStreamContext(manager_, *objects.Instance, *objects.FileObject, record)))
        return flt::PreopStatus::SuccessNoCallback;
    // With protection off, every read of a file in charge is refused, whichever process asks,
    // before any other test.
    if (!ProtectionOn()) {
        data.IoStatus = {flt::STATUS_ACCESS_DENIED, 0};
        return flt::PreopStatus::Complete;
    }
    // While the header is still plain on disk there is nothing to decipher, so no post-read is
    // requested.
    if ((record->stmFlags.load() & fileform::STM_PLAIN) != 0) return flt::PreopStatus::SuccessNoCallback;
    char processName[ProcessNameBytes];
    GetProcessName(processName);
    debug_.Printf(DBG_READ, "QBXFlt PreRead: pn=%s FO=%08X irpFlags=%08X BO=%08X Len=%08X fn=%s\n", processName,
                  manager_.FileObjectId(*objects.FileObject), data.Iopb.IrpFlags,
                  static_cast<std::uint32_t>(parameters.ByteOffset), parameters.Length, record->FileName);
    // Only the database server's disk reads that start inside the header region are deciphered. A
    // read at HEADER_BYTES or beyond, a cached read, or a read by any other process returns the
    // stored bytes.
    if (!CurrentIsSqlServer(processName) || (data.Iopb.IrpFlags & DiskIoFlags) == 0 ||
        parameters.ByteOffset >= fileform::HEADER_BYTES)
        return flt::PreopStatus::SuccessNoCallback;
    auto entry = flt::LookasideEntry<CompletionRecord>::Allocate(CompletionRecords());
    // Without a completion record the read goes ahead undeciphered instead of failing.
    if (!entry) return flt::PreopStatus::SuccessNoCallback;
    // The post-read step may run where a user buffer cannot be locked: lock it now.
    if (parameters.MdlAddress == nullptr &&
        (data.Flags & (flt::FLTFL_CALLBACK_DATA_SYSTEM_BUFFER | flt::FLTFL_CALLBACK_DATA_FAST_IO_OPERATION)) == 0) {
        // If the buffer cannot be locked, the read is completed with that status instead of being
        // sent down.
        const flt::NTSTATUS locked = manager_.LockUserBuffer(data);
        if (!flt::NT_SUCCESS(locked)) {
            data.IoStatus = {locked, 0};
            return flt::PreopStatus::Complete;
        }
    }
    // The record's reference moves into the entry, so the stream record stays alive until
    // PostRead.
    entry->Stream = std::move(record);
    completion = entry.Release();
    return flt::PreopStatus::SuccessWithCallback;
}

flt::PostopStatus Driver::PostRead(flt::CallbackData& data, void* completion, std::uint32_t flags) noexcept {
    // Wrapping the pointer again ties the record's return to the list to this call, on every
    // return path.
    const flt::LookasideEntry<CompletionRecord> entry(CompletionRecords(), static_cast<CompletionRecord*>(completion));
    const flt::ReadWriteParameters& parameters = data.Iopb.ReadWrite;
    // Draining, a failed or empty transfer, no record, or a start past the header: in each case
    // there is nothing to decipher.
    if ((flags & flt::FLTFL_POST_OPERATION_DRAINING) != 0 || !flt::NT_SUCCESS(data.IoStatus.Status) ||
        data.IoStatus.Information == 0 || !entry->Stream || parameters.ByteOffset >= fileform::HEADER_BYTES)
        return flt::PostopStatus::FinishedProcessing;
    const std::uint64_t count =
        std::min<std::uint64_t>(data.IoStatus.Information, fileform::HEADER_BYTES - parameters.ByteOffset);
    auto* bytes = static_cast<std::uint8_t*>(SystemAddress(data));
    if (bytes == nullptr) {
        // When the buffer cannot be mapped, the read is failed rather than handed back still
        // enciphered.
        data.IoStatus = {flt::STATUS_INSUFFICIENT_RESOURCES, 0};
        return flt::PostopStatus::FinishedProcessing;
    }
    // A last part-block is deciphered whole only when the buffer holds the whole block.
    std::uint64_t transformed = (count + 7) / 8 * 8;
    // Example: count 13 rounds up to 16; if Length is only 14, it drops to 8, and the last 5 bytes
    // stay enciphered.
    if (transformed > parameters.Length) transformed = parameters.Length / 8 * 8;
    cipher_.DecryptBuffer(bytes, transformed);
    debug_.Printf(DBG_READ, "QBXFlt PostRead: <<< Decrypt >>> FO=%08X len=%08X fn=%s\n",
                  manager_.FileObjectId(*data.Iopb.TargetFileObject), static_cast<std::uint32_t>(count),
                  entry->Stream->FileName);
    return flt::PostopStatus::FinishedProcessing;
}

flt::PreopStatus Driver::PreMdlRead(flt::CallbackData&, const flt::FltObjects& objects) noexcept {
    flt::ContextRef<StreamContext> record;
    // A file with no record keeps fast I/O for every process.
    if (!flt::NT_SUCCESS(flt::GetStreamContext(manager_, *objects.Instance, *objects.FileObject, record)))
        return flt::PreopStatus::SuccessNoCallback;
    char processName[ProcessNameBytes];
    GetProcessName(processName);
    debug_.Printf(DBG_READ, "QBXFlt PreMdlRead: pn=%s FO=%08X fn=%s\n", processName,
                  manager_.FileObjectId(*objects.FileObject), record->FileName);
    // Everybody else's reads come again as ordinary reads, which the policy sees.
    return CurrentIsSqlServer(processName) ? flt::PreopStatus::SuccessNoCallback : flt::PreopStatus::DisallowFastIo;
}

}  // namespace qbx::core
