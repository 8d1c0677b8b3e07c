// The write path: the part of a write that reaches the disk inside the header region is
// enciphered in a private copy swapped in for the caller's buffer, whatever the process and the
// protection switch. A write that cannot be enciphered fails; it never goes to disk plain.

#include "Driver.h"

#include <algorithm>

namespace qbx::core {
namespace {

constexpr std::uint32_t DiskIoFlags = flt::IRP_NOCACHE | flt::IRP_PAGING_IO | flt::IRP_SYNCHRONOUS_PAGING_IO;

flt::PreopStatus Fail(flt::CallbackData& data, flt::NTSTATUS status) noexcept {
    data.IoStatus = {status, 0};
    return flt::PreopStatus::Complete;
}

}  // namespace

flt::PreopStatus Driver::PreWrite(flt::CallbackData& data, const flt::FltObjects& objects, void*& completion) noexcept {
    const flt::ReadWriteParameters& parameters = data.Iopb.ReadWrite;
    const std::uint32_t length = parameters.Length;
    const std::uint64_t offset = parameters.ByteOffset;
    if (length == 0) return flt::PreopStatus::SuccessNoCallback;
    flt::ContextRef<StreamContext> record;
    if (!flt::NT_SUCCESS(flt::GetStreamContext(manager_, *objects.Instance, *objects.FileObject, record)))
        return flt::PreopStatus::SuccessNoCallback;
    if ((data.Flags & flt::FLTFL_CALLBACK_DATA_FAST_IO_OPERATION) != 0) return flt::PreopStatus::SuccessNoCallback;
    char processName[ProcessNameBytes];
    GetProcessName(processName);
    const std::uint32_t fileObject = manager_.FileObjectId(*objects.FileObject);
    debug_.Printf(DBG_WRITE, "QBXFlt PreWrite: pn=%s irpFlag=%08X FO=%08X BO=%08X Len=%08X fn=%s\n", processName,
                  data.Iopb.IrpFlags, fileObject, static_cast<std::uint32_t>(offset), length, record->FileName);
    if (offset >= fileform::HEADER_BYTES || (data.Iopb.IrpFlags & DiskIoFlags) == 0)
        return flt::PreopStatus::SuccessNoCallback;
    const auto* caller = static_cast<const std::uint8_t*>(SystemAddress(data));
    if (caller == nullptr) return Fail(data, flt::STATUS_INSUFFICIENT_RESOURCES);

    if (offset == 0 && (length < fileform::Signatures[0].size() || !fileform::IsSignature(caller))) {
        if (length >= 8)
            debug_.Printf(DBG_WRITE, "%02X %02X %02X %02X %02X %02X %02X %02X", caller[0], caller[1], caller[2],
                          caller[3], caller[4], caller[5], caller[6], caller[7]);
        debug_.Printf(DBG_WRITE, "QBXFlt PreWrite: Delete stream handle FO=%08X fn=%s\n", fileObject, record->FileName);
        record.Reset();
        manager_.DeleteStreamContext(*objects.Instance, *objects.FileObject);
        return flt::PreopStatus::SuccessNoCallback;
    }

    // Whole cipher blocks: a last part-block is enciphered in the copy's own memory.
    flt::PoolBuffer swap = flt::AllocateAligned(manager_.NonPagedPool(), (length + 7ull) / 8 * 8, TagSwapBuffer);
    if (!swap) return Fail(data, flt::STATUS_INSUFFICIENT_RESOURCES);
    flt::MdlPtr mdl;
    if ((data.Flags & flt::FLTFL_CALLBACK_DATA_IRP_OPERATION) != 0) {
        mdl = manager_.AllocateMdl(swap.get(), length);
        if (!mdl) return Fail(data, flt::STATUS_INSUFFICIENT_RESOURCES);
        manager_.BuildMdlForNonPagedPool(*mdl);
    }
    auto entry = flt::LookasideEntry<CompletionRecord>::Allocate(CompletionRecords());
    if (!entry) return Fail(data, flt::STATUS_INSUFFICIENT_RESOURCES);
    const flt::NTSTATUS copied = manager_.CopyGuarded(swap.get(), caller, length);
    if (!flt::NT_SUCCESS(copied)) return Fail(data, copied);

    const std::uint64_t count = std::min<std::uint64_t>(length, fileform::HEADER_BYTES - offset);
    debug_.Printf(DBG_WRITE, "QBXFlt PreWrite: ***Encrypt*** IrpFlags=%08X FO=%08X BO=%08X Len=%08X fn=%s\n",
                  data.Iopb.IrpFlags, fileObject, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(count),
                  record->FileName);
    cipher_.EncryptBuffer(swap.get(), count);
    // Only the write that clears the bit publishes the fresh record.
    if ((record->stmFlags.fetch_and(~fileform::STM_PLAIN) & fileform::STM_PLAIN) != 0)
        SetStreamContext(Records(), objects, record->stmFlags.load(), record->FileName);

    manager_.SwapWriteBuffer(data, swap.get(), std::move(mdl));
    manager_.SetCallbackDataDirty(data);
    entry->Stream = std::move(record);
    entry->SwapBuffer = std::move(swap);
    completion = entry.Release();
    return flt::PreopStatus::SuccessWithCallback;
}

flt::PostopStatus Driver::PostWrite(void* completion) noexcept {
    // Releases the stream reference and frees the swap buffer; the request frees its MDL.
    const flt::LookasideEntry<CompletionRecord> entry(CompletionRecords(), static_cast<CompletionRecord*>(completion));
    return flt::PostopStatus::FinishedProcessing;
}

}  // namespace qbx::core
