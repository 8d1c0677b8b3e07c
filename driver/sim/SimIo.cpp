// The simulated I/O path: opens with their dispositions, cleanup and close, cached I/O served by
// a cache that pages through the filter, non-cached, paging and fast I/O.

#include "SimInternal.h"

#include <algorithm>
#include <cstring>

namespace qbx::sim {
namespace {

// Flushes called from non-cached and filter I/O also use these flags, so their paging writes carry
// IRP_SYNCHRONOUS_PAGING_IO, unlike the lazy writer's.
constexpr std::uint32_t PagingReadFlags = flt::IRP_PAGING_IO | flt::IRP_NOCACHE | flt::IRP_SYNCHRONOUS_PAGING_IO;
constexpr std::uint32_t LazyWriteFlags = flt::IRP_PAGING_IO | flt::IRP_NOCACHE;
// Used as the end of a flush range, so every cached page offset falls below it.
constexpr std::uint64_t WholeFile = UINT64_MAX;

// A pointer the file system chooses for top-level IRPs of its own operations.
constexpr flt::TopLevelIrp FileSystemIrp = 0x7FFF0000;

// Only these four fields are compared; a filter's change to any of them must be marked dirty,
// otherwise Transfer reports a violation.
bool SameParameters(const flt::ReadWriteParameters& a, const flt::ReadWriteParameters& b) {
    return a.Length == b.Length && a.ByteOffset == b.ByteOffset && a.Buffer == b.Buffer && a.MdlAddress == b.MdlAddress;
}

}  // namespace

// ---- filter callbacks

flt::PreopStatus Simulator::CallPre(Request& request, SimVolume& volume, Invocation& invocation) {
    // If the gate cannot be entered, the operation goes to the file system with no callbacks. Gate
    // is recorded only after a successful Enter, so every Leave matches an Enter.
    host::RegisteredFilter& filter = registry_.Filter();
    if (!filter.Gate().Enter()) return flt::PreopStatus::SuccessNoCallback;
    invocation.Gate = &filter.Gate();
    invocation.Call = host::OperationCall(filter, request.Iopb.MajorFunction);
    {
        // The instance is read under lock_; with no instance attached to the volume, Objects stays
        // empty and the operation passes through.
        std::lock_guard guard(lock_);
        if (volume.Instance != nullptr) {
            invocation.Objects = {&filter, volume.Instance.get(), &volume, request.Iopb.TargetFileObject};
            request.Iopb.TargetInstance = volume.Instance.get();
        }
    }
    if (!invocation.Call.Registered() || invocation.Objects.Instance == nullptr) {
        invocation.Leave();
        return flt::PreopStatus::SuccessNoCallback;
    }
    const flt::PreopStatus status = invocation.Call.Pre(request, invocation.Objects);
    // When a post-operation is due, the gate stays entered until CallPost, so the filter counts as
    // in flight across the file system's work.
    if (!invocation.Call.PostDue()) invocation.Leave();
    // Violations are only reported; the filter's status is still returned and acted on.
    if (status == flt::PreopStatus::Pending) Violation("a pre-operation callback pended an operation");
    if (status == flt::PreopStatus::DisallowFastIo && (request.Flags & flt::FLTFL_CALLBACK_DATA_FAST_IO_OPERATION) == 0)
        Violation("fast I/O was disallowed for an IRP operation");
    return status;
}

// Runs nothing unless the pre-operation asked for a post, and clears AtDispatch once the post has
// seen it.
void Simulator::CallPost(Request& request, SimVolume&, Invocation& invocation) {
    if (!invocation.Call.PostDue()) return;
    invocation.Call.Post(request, invocation.Objects);
    request.AtDispatch = false;
    invocation.Leave();
}

// ---- opens

OpenResult Simulator::Open(SimThread& thread, SimVolume& volume, std::string_view path, const OpenSpec& spec) {
    auto bound = Bind(thread);
    // File object ids are taken from a shared atomic counter that steps by 0x40, so concurrent
    // opens get distinct ids.
    auto file = std::make_unique<SimFileObject>(nextFileObjectId_.fetch_add(0x40), volume);
    Request request;
    request.Flags = flt::FLTFL_CALLBACK_DATA_IRP_OPERATION;
    request.RequestorThread = &thread;
    request.Iopb.MajorFunction = flt::IrpMajor::Create;
    request.Iopb.IrpFlags = flt::IRP_SYNCHRONOUS_API;
    request.Iopb.TargetFileObject = file.get();
    request.Iopb.Create.Options = flt::CreateOptions(spec.Disposition, spec.Options);
    request.Iopb.Create.DesiredAccess = spec.DesiredAccess;
    // OriginalDesiredAccess defaults to DesiredAccess when the spec leaves it unset.
    request.Iopb.Create.OriginalDesiredAccess = spec.OriginalDesiredAccess.value_or(spec.DesiredAccess);

    // The thread's top-level IRP is saved, and set to FileSystemIrp for opens the file system
    // issues itself, so the filter sees such opens as nested. It is restored after the
    // post-operation.
    const flt::TopLevelIrp outer = thread.TopLevel.load();
    if (spec.FromFileSystem) thread.TopLevel.store(FileSystemIrp);
    Invocation invocation;
    const flt::PreopStatus pre = CallPre(request, volume, invocation);
    OpenResult result;
    // A pre-operation that completes the open skips both the file system and the post-operation;
    // the result is whatever IoStatus the filter set.
    if (pre != flt::PreopStatus::Complete) {
        FileSystemCreate(request, volume, path, spec);
        CallPost(request, volume, invocation);
    }
    thread.TopLevel.store(outer);

    result.Status = request.IoStatus.Status;
    result.Information = request.IoStatus.Information;
    // Stream is set only when FileSystemCreate succeeded, so this tells whether the file system
    // actually opened the file.
    const bool opened = file->Stream != nullptr;
    // Cancelled is set by the filter through CancelFileOpen. The file object is closed here, after
    // the post-operation, so the stream's open count goes back down and no handle is returned.
    if (file->Cancelled) {
        if (flt::NT_SUCCESS(result.Status)) Violation("a cancelled open was reported as a success");
        CloseFileObject(*file);
        return result;
    }
    // A failure or a reparse returns no handle. If the file system had opened the file, closing it
    // keeps OpenFileObjects balanced.
    if (!flt::NT_SUCCESS(result.Status) || result.Status == flt::STATUS_REPARSE) {
        if (opened) {
            Violation("an open was failed after the file system opened it, without cancelling it");
            CloseFileObject(*file);
        }
        return result;
    }
    // The handle takes ownership of the file object; it exists only for successful, uncancelled
    // opens.
    result.Handle.simulator_ = this;
    result.Handle.thread_ = &thread;
    result.Handle.file_ = std::move(file);
    return result;
}

// A failure injected through the spec comes first. Then the disposition decides: a missing path
// fails for FILE_OPEN and FILE_OVERWRITE, and is otherwise created (FILE_CREATED); an existing
// path fails for FILE_CREATE, or when its directory kind conflicts with the options. Supersede and
// overwrite truncate existing files only.
void Simulator::FileSystemCreate(Request& request, SimVolume& volume, std::string_view path, const OpenSpec& spec) {
    auto& file = static_cast<SimFileObject&>(*request.Iopb.TargetFileObject);
    const auto fail = [&](flt::NTSTATUS status) { request.IoStatus = {status, 0}; };
    if (!flt::NT_SUCCESS(spec.FailWith)) return fail(spec.FailWith);
    if (spec.Reparse) return fail(flt::STATUS_REPARSE);

    const std::uint32_t disposition = spec.Disposition;
    const bool wantsDirectory = (spec.Options & flt::FILE_DIRECTORY_FILE) != 0;
    SimStream* stream = FindFile(volume, path);
    std::uint64_t information = flt::FILE_OPENED;
    if (stream == nullptr) {
        if (disposition == flt::FILE_OPEN || disposition == flt::FILE_OVERWRITE)
            return fail(flt::STATUS_OBJECT_NAME_NOT_FOUND);
        stream = &AddStream(volume, path, wantsDirectory);
        information = flt::FILE_CREATED;
    } else {
        if (disposition == flt::FILE_CREATE) return fail(flt::STATUS_OBJECT_NAME_COLLISION);
        if (stream->Directory && (spec.Options & flt::FILE_NON_DIRECTORY_FILE) != 0)
            return fail(flt::STATUS_FILE_IS_A_DIRECTORY);
        if (!stream->Directory && wantsDirectory) return fail(flt::STATUS_NOT_A_DIRECTORY);
        if (disposition == flt::FILE_SUPERSEDE || disposition == flt::FILE_OVERWRITE ||
            disposition == flt::FILE_OVERWRITE_IF) {
            if (stream->Directory) return fail(flt::STATUS_INVALID_PARAMETER);
            information = disposition == flt::FILE_SUPERSEDE ? flt::FILE_SUPERSEDED : flt::FILE_OVERWRITTEN;
        }
    }
    // Truncation clears the disk, the size and the cached pages together under the stream lock, so
    // no stale cached page outlives the old contents.
    std::lock_guard guard(stream->Lock);
    if (information == flt::FILE_SUPERSEDED || information == flt::FILE_OVERWRITTEN) {
        stream->Disk.Clear();
        stream->FileSize = 0;
        stream->Cache.clear();
    }
    // Counts the file objects on the stream; CloseFileObject decrements it and tears the stream
    // down at zero.
    ++stream->OpenFileObjects;
    file.Stream = stream;
    file.Name = std::string(path);
    // A file object opened with FILE_NO_INTERMEDIATE_BUFFERING turns later cached requests into
    // non-cached ones in Transfer.
    file.NonCached = (spec.Options & flt::FILE_NO_INTERMEDIATE_BUFFERING) != 0;
    request.IoStatus = {flt::STATUS_SUCCESS, information};
}

// Only marks the file object. Open closes it once the post-operation has returned.
void Simulator::CancelFileOpen(flt::Instance&, flt::FileObject& file) noexcept {
    auto& simFile = static_cast<SimFileObject&>(file);
    if (simFile.Stream == nullptr) Violation("an open that the file system failed was cancelled");
    simFile.Cancelled = true;
}

// Unless the filter completes the cleanup, the file object's private cache map is dropped under
// the stream lock. The post-operation runs either way if one is due.
void Simulator::Cleanup(SimThread& thread, SimFileObject& file) {
    auto bound = Bind(thread);
    Request request;
    request.Flags = flt::FLTFL_CALLBACK_DATA_IRP_OPERATION;
    request.RequestorThread = &thread;
    request.Iopb.MajorFunction = flt::IrpMajor::Cleanup;
    request.Iopb.TargetFileObject = &file;
    Invocation invocation;
    if (CallPre(request, file.Volume, invocation) != flt::PreopStatus::Complete) {
        // The file system lets go of the file object's private cache map at cleanup.
        std::lock_guard guard(file.Stream->Lock);
        file.PrivateCacheMap = false;
        request.IoStatus = {flt::STATUS_SUCCESS, 0};
    }
    CallPost(request, file.Volume, invocation);
}

// A file object whose open never reached the file system has no stream and nothing to release.
void Simulator::CloseFileObject(SimFileObject& file) {
    SimStream* stream = file.Stream;
    if (stream == nullptr) return;
    bool last = false;
    {
        std::lock_guard guard(stream->Lock);
        file.PrivateCacheMap = false;
        // The stream is torn down only when no file object and no data or image section still
        // refers to it. The teardown runs after the stream lock is released.
        last = --stream->OpenFileObjects == 0 && !stream->DataSection && !stream->ImageSection;
    }
    if (last) TearDownStream(*stream);
}

void Simulator::ReleaseSections(SimStream& stream) {
    // Dirty pages are written out before the cache is cleared; reversing the order would lose data
    // never written to disk.
    FlushDirty(stream, *systemThread_, 0, WholeFile, LazyWriteFlags);
    bool last = false;
    {
        std::lock_guard guard(stream.Lock);
        stream.Cache.clear();
        stream.DataSection = false;
        stream.ImageSection = false;
        stream.ImageInUse = false;
        last = stream.OpenFileObjects == 0;
    }
    if (last) TearDownStream(stream);
}

// ---- reads and writes

IoResult Simulator::Read(SimThread& thread, SimHandle& handle, std::uint64_t offset, std::span<std::uint8_t> buffer,
                         const IoSpec& spec) {
    return Transfer(thread, *handle.File(), false, offset, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                    spec);
}

IoResult Simulator::Write(SimThread& thread, SimHandle& handle, std::uint64_t offset,
                          std::span<const std::uint8_t> data, const IoSpec& spec) {
    // The caller's memory is handed down as it is: a filter that changes it is caught by the caller.
    return Transfer(thread, *handle.File(), true, offset, const_cast<std::uint8_t*>(data.data()),
                    static_cast<std::uint32_t>(data.size()), spec);
}

IoResult Simulator::Transfer(SimThread& thread, SimFileObject& file, bool write, std::uint64_t offset,
                             std::uint8_t* buffer, std::uint32_t length, const IoSpec& spec) {
    auto bound = Bind(thread);
    IoKind kind = spec.Kind;
    // A cached request on a file object opened non-cached becomes non-cached. A fast MDL read
    // issued as a write becomes plain fast I/O, since MdlRead is the only MDL major used here.
    if (kind == IoKind::Cached && file.NonCached) kind = IoKind::NonCached;
    if (kind == IoKind::FastMdlRead && write) kind = IoKind::FastIo;
    const bool fast = kind == IoKind::FastIo || kind == IoKind::FastMdlRead;

    Request request;
    request.Flags = fast ? flt::FLTFL_CALLBACK_DATA_FAST_IO_OPERATION : flt::FLTFL_CALLBACK_DATA_IRP_OPERATION;
    request.RequestorThread = &thread;
    request.Iopb.MajorFunction =
        write ? flt::IrpMajor::Write : (kind == IoKind::FastMdlRead ? flt::IrpMajor::MdlRead : flt::IrpMajor::Read);
    request.Iopb.TargetFileObject = &file;
    switch (kind) {
        case IoKind::NonCached:
            request.Iopb.IrpFlags = flt::IRP_NOCACHE | flt::IRP_SYNCHRONOUS_API;
            break;
        case IoKind::Paging:
            request.Iopb.IrpFlags =
                spec.PagingFlags != 0 ? spec.PagingFlags : (write ? LazyWriteFlags : PagingReadFlags);
            break;
        case IoKind::Cached:
            request.Iopb.IrpFlags = flt::IRP_SYNCHRONOUS_API;
            break;
        default:
            break;
    }
    flt::ReadWriteParameters& parameters = request.Iopb.ReadWrite;
    parameters.Length = length;
    parameters.ByteOffset = offset;
    parameters.Buffer = buffer;
    // Fast I/O always uses the user buffer, and paging I/O always an unmapped MDL, whatever the
    // spec asks. The MDL is owned by the request and freed with it.
    BufferKind bufferKind = fast ? BufferKind::User : spec.Buffer;
    if (kind == IoKind::Paging) bufferKind = BufferKind::UnmappedMdl;
    if (bufferKind == BufferKind::System) request.Flags |= flt::FLTFL_CALLBACK_DATA_SYSTEM_BUFFER;
    if (bufferKind == BufferKind::MappedMdl || bufferKind == BufferKind::UnmappedMdl) {
        flt::MdlPtr mdl = AllocateMdl(buffer, length);
        if (!mdl) return {flt::STATUS_INSUFFICIENT_RESOURCES, 0};
        if (bufferKind == BufferKind::MappedMdl) {
            mdl->MdlFlags |= flt::MDL_MAPPED_TO_SYSTEM_VA;
            mdl->MappedSystemVa = buffer;
        }
        parameters.MdlAddress = mdl.get();
        request.OwnedMdls.push_back(std::move(mdl));
    }
    // Taken after the MDL is attached, so an unchanged MdlAddress compares equal after the
    // pre-operation.
    request.Issued = parameters;

    Invocation invocation;
    const flt::PreopStatus pre = CallPre(request, file.Volume, invocation);
    // Retrying as cached with a user buffer makes the retry an IRP, so it cannot come back here a
    // second time.
    if (pre == flt::PreopStatus::DisallowFastIo && fast) {
        // The I/O manager takes the ordinary path instead.
        IoSpec again = spec;
        again.Kind = IoKind::Cached;
        again.Buffer = BufferKind::User;
        return Transfer(thread, file, write, offset, buffer, length, again);
    }
    if (pre == flt::PreopStatus::Complete) return {request.IoStatus.Status, request.IoStatus.Information};
    // Undeclared parameter changes are undone before the file system sees the request.
    if (!SameParameters(request.Iopb.ReadWrite, request.Issued) &&
        (request.Flags & flt::FLTFL_CALLBACK_DATA_DIRTY) == 0) {
        Violation("a filter changed an operation's parameters without marking them dirty");
        request.Iopb.ReadWrite = request.Issued;
    }
    FileSystemTransfer(request, file, write, kind);
    // Set just before the post-operation, which may then see the request as if at dispatch level;
    // CallPost clears it again.
    request.AtDispatch = spec.PostAtDispatch;
    CallPost(request, file.Volume, invocation);
    return {request.IoStatus.Status, request.IoStatus.Information};
}

std::uint8_t* Simulator::RequestBytes(Request& request) const {
    const flt::ReadWriteParameters& parameters = request.Iopb.ReadWrite;
    // An MDL wins over Buffer, so a filter that swaps in its own MDL redirects where the data is
    // read or written.
    return static_cast<std::uint8_t*>(parameters.MdlAddress != nullptr ? parameters.MdlAddress->StartVa
                                                                       : parameters.Buffer);
}

void Simulator::FileSystemTransfer(Request& request, SimFileObject& file, bool write, IoKind kind) {
    const flt::ReadWriteParameters& parameters = request.Iopb.ReadWrite;
    SimStream& stream = *file.Stream;
    // Directories fail before the length check; a zero length then succeeds with no cache,
    // alignment or disk work.
    if (stream.Directory) {
        request.IoStatus = {flt::STATUS_INVALID_DEVICE_REQUEST, 0};
        return;
    }
    if (parameters.Length == 0) {
        request.IoStatus = {flt::STATUS_SUCCESS, 0};
        return;
    }
    std::uint8_t* bytes = RequestBytes(request);
    if (kind == IoKind::Cached || kind == IoKind::FastIo || kind == IoKind::FastMdlRead)
        return CachedTransfer(request, file, write, bytes);
    const std::uint32_t sector = file.Volume.Spec.SectorSize;
    if (kind == IoKind::NonCached) {
        // Non-cached I/O must be sector aligned: with 512-byte sectors, offset 1024 and length 600
        // fail with STATUS_INVALID_PARAMETER.
        if (parameters.ByteOffset % sector != 0 || parameters.Length % sector != 0) {
            request.IoStatus = {flt::STATUS_INVALID_PARAMETER, 0};
            return;
        }
        // Keep the cache coherent with what goes around it.
        const std::uint64_t end = parameters.ByteOffset + parameters.Length;
        // Dirty cached pages in the range reach the disk first. For writes, the pages overlapping
        // the range are then dropped, so later cached reads fault them in again from the new disk
        // contents.
        FlushDirty(stream, CurrentThread(), parameters.ByteOffset, end, PagingReadFlags);
        if (write) {
            std::lock_guard guard(stream.Lock);
            // Starting from the page that holds ByteOffset catches a page that begins before the
            // range but overlaps it.
            for (auto page = stream.Cache.lower_bound(parameters.ByteOffset / PageBytes * PageBytes);
                 page != stream.Cache.end() && page->first < end;)
                page = stream.Cache.erase(page);
        }
    }
    // Paging requests skip both the alignment check and the cache work and go straight to the
    // disk.
    DiskTransfer(request, stream, write, kind == IoKind::Paging, bytes);
}

void Simulator::DiskTransfer(Request& request, SimStream& stream, bool write, bool paging, std::uint8_t* bytes) {
    const std::uint64_t offset = request.Iopb.ReadWrite.ByteOffset;
    const std::uint32_t length = request.Iopb.ReadWrite.Length;
    const std::uint32_t sector = stream.Volume.Spec.SectorSize;
    std::lock_guard guard(stream.Lock);
    if (!write) {
        // Reads that start at or past the end of file return STATUS_END_OF_FILE with nothing
        // moved.
        if (offset >= stream.FileSize) {
            request.IoStatus = {flt::STATUS_END_OF_FILE, 0};
            return;
        }
        // Whole sectors come from the disk; what lies past the end of the file reads as zeros.
        const std::uint64_t valid = std::min<std::uint64_t>(length, stream.FileSize - offset);
        // With FileSize 1000, sector 512, offset 0 and length 4096: valid is 1000 and moved is
        // 1024. Bytes 1000 to 1023 are zeroed, Information is 1000, and the rest of the buffer is
        // left untouched.
        const std::uint64_t moved = std::min<std::uint64_t>(length, RoundUp(valid, sector));
        stream.Disk.Read(offset, bytes, valid);
        std::fill(bytes + valid, bytes + moved, std::uint8_t{0});
        request.IoStatus = {flt::STATUS_SUCCESS, valid};
        return;
    }
    std::uint64_t count = length;
    if (paging) {
        // Paging writes never extend the file.
        const std::uint64_t limit = RoundUp(stream.FileSize, sector);
        // With FileSize 1000 and sector 512 the limit is 1024, so a 4096-byte paging write at
        // offset 0 stores 1024 bytes, and one at offset 1024 or beyond stores none.
        count = offset >= limit ? 0 : std::min<std::uint64_t>(length, limit - offset);
    } else {
        // Non-paging writes grow the file to the end of what they write.
        stream.FileSize = std::max<std::uint64_t>(stream.FileSize, offset + length);
    }
    stream.Disk.Write(offset, bytes, count);
    request.IoStatus = {flt::STATUS_SUCCESS, count};
}

SimFileObject& Simulator::CacheFileObject(SimStream& stream) {
    // One file object per stream, created on first need, is the target of all the cache's paging
    // I/O. Every caller shown holds stream.Lock here.
    if (stream.CacheFile == nullptr) {
        stream.CacheFile = std::make_unique<SimFileObject>(nextFileObjectId_.fetch_add(0x40), stream.Volume);
        stream.CacheFile->Stream = &stream;
    }
    return *stream.CacheFile;
}

// Paging I/O goes through Transfer, so the filter's callbacks see it like any other read or write.
IoResult Simulator::PagingIo(SimThread& thread, SimFileObject& file, bool write, std::uint64_t offset,
                             std::uint8_t* bytes, std::uint32_t length, std::uint32_t irpFlags) {
    IoSpec spec;
    spec.Kind = IoKind::Paging;
    spec.PagingFlags = irpFlags;
    return Transfer(thread, file, write, offset, bytes, length, spec);
}

// Brings one page into the cache with a paging read in the current thread, as a fault would.
bool Simulator::FaultInPage(SimStream& stream, SimFileObject&, std::uint64_t pageOffset) {
    std::uint32_t length = 0;
    SimFileObject* cacheFile = nullptr;
    {
        std::lock_guard guard(stream.Lock);
        // Another thread may already have faulted the page in.
        if (stream.Cache.count(pageOffset) != 0) return true;
        // A page wholly past the end of file is created zero-filled, without I/O.
        if (pageOffset >= stream.FileSize) {
            stream.Cache[pageOffset].Bytes.assign(PageBytes, 0);
            return true;
        }
        // The read covers the file's bytes in the page rounded up to whole sectors: with FileSize
        // 5000, page offset 4096 and sector 512, 904 bytes round to 1024.
        length = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(PageBytes, RoundUp(stream.FileSize - pageOffset, stream.Volume.Spec.SectorSize)));
        cacheFile = &CacheFileObject(stream);
    }
    // The lock is released during the paging read, because DiskTransfer takes stream.Lock itself.
    std::vector<std::uint8_t> page(PageBytes, 0);
    const IoResult read =
        PagingIo(CurrentThread(), *cacheFile, false, pageOffset, page.data(), length, PagingReadFlags);
    if (!flt::NT_SUCCESS(read.Status)) return false;
    std::lock_guard guard(stream.Lock);
    // emplace keeps a page another thread inserted meanwhile, which may already hold newer, dirty
    // bytes.
    stream.Cache.emplace(pageOffset, CachePage{std::move(page), false});
    return true;
}

void Simulator::CachedTransfer(Request& request, SimFileObject& file, bool write, std::uint8_t* bytes) {
    SimStream& stream = *file.Stream;
    const std::uint64_t offset = request.Iopb.ReadWrite.ByteOffset;
    std::uint64_t end = offset + request.Iopb.ReadWrite.Length;
    {
        std::lock_guard guard(stream.Lock);
        // Cached reads at or past the end of file fail, and reads are clipped to FileSize. Writes
        // are not clipped, since they extend the file.
        if (!write && offset >= stream.FileSize) {
            request.IoStatus = {flt::STATUS_END_OF_FILE, 0};
            return;
        }
        if (!write) end = std::min(end, stream.FileSize);
        // Any cached access gives the file object a private cache map and the stream a data
        // section, which later keep the stream alive in CloseFileObject.
        file.PrivateCacheMap = true;
        stream.DataSection = true;
        CacheFileObject(stream);
    }
    // With pages of 4096 bytes, offset 5000 and length 4000 touch pages 4096 and 8192: 3192 bytes
    // go to the first page at position 904, and 808 to the second at position 0.
    for (std::uint64_t page = offset / PageBytes * PageBytes; page < end; page += PageBytes) {
        std::unique_lock guard(stream.Lock);
        // Fault the page in; again should a purge take it away before the copy.
        while (stream.Cache.count(page) == 0) {
            guard.unlock();
            if (!FaultInPage(stream, file, page)) {
                request.IoStatus = {flt::STATUS_UNSUCCESSFUL, 0};
                return;
            }
            guard.lock();
        }
        CachePage& cached = stream.Cache[page];
        const std::uint64_t from = std::max(offset, page);
        const std::uint64_t to = std::min(end, page + PageBytes);
        std::uint8_t* callerBytes = bytes + (from - offset);
        std::uint8_t* pageBytes = cached.Bytes.data() + (from - page);
        if (write) {
            std::memcpy(pageBytes, callerBytes, to - from);
            // Written pages are only marked dirty. They reach the disk later through FlushDirty,
            // from the lazy writer, a flush or a non-cached access.
            cached.Dirty = true;
            stream.FileSize = std::max(stream.FileSize, to);
        } else {
            std::memcpy(callerBytes, pageBytes, to - from);
        }
    }
    // For reads, end was clipped, so Information may be less than the requested length.
    request.IoStatus = {flt::STATUS_SUCCESS, end - offset};
}

void Simulator::FlushDirty(SimStream& stream, SimThread& thread, std::uint64_t from, std::uint64_t to,
                           std::uint32_t irpFlags) {
    // Each pass takes the lowest dirty page in the range, marks it clean and copies its bytes
    // under the lock, then writes them with the lock released. A page dirtied again during the
    // write is found on a later pass, and the loop ends when the range holds no dirty page.
    for (;;) {
        std::vector<std::uint8_t> bytes;
        std::uint64_t pageOffset = 0;
        std::uint32_t length = 0;
        SimFileObject* cacheFile = nullptr;
        {
            std::lock_guard guard(stream.Lock);
            auto page = stream.Cache.lower_bound(from / PageBytes * PageBytes);
            while (page != stream.Cache.end() && page->first < to && !page->second.Dirty) ++page;
            if (page == stream.Cache.end() || page->first >= to) return;
            page->second.Dirty = false;
            pageOffset = page->first;
            bytes = page->second.Bytes;
            const std::uint64_t limit = RoundUp(stream.FileSize, stream.Volume.Spec.SectorSize);
            // The write is clipped to FileSize rounded up to whole sectors. A dirty page wholly
            // past that limit is marked clean without any write.
            length = pageOffset >= limit
                         ? 0
                         : static_cast<std::uint32_t>(std::min<std::uint64_t>(PageBytes, limit - pageOffset));
            cacheFile = &CacheFileObject(stream);
        }
        if (length != 0) PagingIo(thread, *cacheFile, true, pageOffset, bytes.data(), length, irpFlags);
    }
}

// Stream pointers are gathered under lock_ and each volume's lock, then flushed with those locks
// released on the system thread, using lazy-write flags.
void Simulator::RunLazyWriter() {
    std::vector<SimStream*> streams;
    {
        std::lock_guard guard(lock_);
        for (auto& volume : volumes_) {
            std::lock_guard files(volume->Lock);
            for (auto& [name, stream] : volume->Files) streams.push_back(stream.get());
        }
    }
    for (SimStream* stream : streams) FlushDirty(*stream, *systemThread_, 0, WholeFile, LazyWriteFlags);
}

// ---- filter-issued I/O

flt::NTSTATUS Simulator::ReadFile(flt::Instance&, flt::FileObject& file, std::uint64_t offset, std::uint32_t length,
                                  void* buffer, std::uint32_t flags, std::uint32_t& bytesRead) noexcept {
    bytesRead = 0;
    // An injected failure returns before any work, with bytesRead left at 0.
    if (const flt::NTSTATUS fault = Faults.FilterRead.load(); !flt::NT_SUCCESS(fault)) return fault;
    if (Faults.FilterIoBegins) Faults.FilterIoBegins(CurrentThread(), false);
    auto& simFile = static_cast<SimFileObject&>(file);
    if ((flags & flt::FLTFL_IO_OPERATION_NON_CACHED) == 0) Violation("a filter read went through the cache");
    const std::uint32_t sector = simFile.Volume.Spec.SectorSize;
    if (offset % sector != 0 || length % sector != 0) return flt::STATUS_INVALID_PARAMETER;
    // The read goes straight to the disk, so dirty cached pages in the range are flushed first. No
    // filter callbacks run for this I/O.
    FlushDirty(*simFile.Stream, CurrentThread(), offset, offset + length, PagingReadFlags);
    Request request;
    request.Iopb.ReadWrite = {length, offset, buffer, nullptr};
    DiskTransfer(request, *simFile.Stream, false, false, static_cast<std::uint8_t*>(buffer));
    bytesRead = static_cast<std::uint32_t>(request.IoStatus.Information);
    // CurrentByteOffset moves to just past the bytes read unless the caller asks otherwise; it is
    // guarded by the stream lock.
    if ((flags & flt::FLTFL_IO_OPERATION_DO_NOT_UPDATE_BYTE_OFFSET) == 0) {
        std::lock_guard guard(simFile.Stream->Lock);
        simFile.CurrentByteOffset = offset + bytesRead;
    }
    return request.IoStatus.Status;
}

flt::NTSTATUS Simulator::WriteFile(flt::Instance&, flt::FileObject& file, std::uint64_t offset, std::uint32_t length,
                                   const void* buffer, std::uint32_t flags, std::uint32_t& bytesWritten) noexcept {
    bytesWritten = 0;
    if (const flt::NTSTATUS fault = Faults.FilterWrite.load(); !flt::NT_SUCCESS(fault)) return fault;
    if (Faults.FilterIoBegins) Faults.FilterIoBegins(CurrentThread(), true);
    auto& simFile = static_cast<SimFileObject&>(file);
    SimStream& stream = *simFile.Stream;
    if ((flags & flt::FLTFL_IO_OPERATION_NON_CACHED) == 0) Violation("a filter write went through the cache");
    const std::uint32_t sector = simFile.Volume.Spec.SectorSize;
    if (offset % sector != 0 || length % sector != 0) return flt::STATUS_INVALID_PARAMETER;
    // After the flush, cached pages over the range are dropped, so the cache cannot later return
    // bytes older than this disk write.
    FlushDirty(stream, CurrentThread(), offset, offset + length, PagingReadFlags);
    {
        std::lock_guard guard(stream.Lock);
        for (auto page = stream.Cache.lower_bound(offset / PageBytes * PageBytes);
             page != stream.Cache.end() && page->first < offset + length;)
            page = stream.Cache.erase(page);
    }
    Request request;
    request.Iopb.ReadWrite = {length, offset, const_cast<void*>(buffer), nullptr};
    // Not a paging write, so the file grows to offset + length.
    DiskTransfer(request, stream, true, false, static_cast<std::uint8_t*>(const_cast<void*>(buffer)));
    bytesWritten = static_cast<std::uint32_t>(request.IoStatus.Information);
    if ((flags & flt::FLTFL_IO_OPERATION_DO_NOT_UPDATE_BYTE_OFFSET) == 0) {
        std::lock_guard guard(stream.Lock);
        simFile.CurrentByteOffset = offset + bytesWritten;
    }
    return request.IoStatus.Status;
}

// ---- cache and sections

flt::FileCacheObjects Simulator::CacheObjects(flt::FileObject& file) noexcept {
    auto& simFile = static_cast<SimFileObject&>(file);
    // Returns empty objects when the volume lacks file system structures or the file object has no
    // stream.
    if (!simFile.Volume.Spec.FileSystemStructures || simFile.Stream == nullptr) return {};
    SimStream& stream = *simFile.Stream;
    return {&stream.MainResource, &stream.PagingIoResource, &stream.Sections};
}

bool Simulator::HasImageSection(flt::SectionObjects& sections) noexcept {
    SimStream& stream = static_cast<SimSections&>(sections).Stream;
    std::lock_guard guard(stream.Lock);
    return stream.ImageSection;
}

bool Simulator::HasDataSection(flt::SectionObjects& sections) noexcept {
    SimStream& stream = static_cast<SimSections&>(sections).Stream;
    std::lock_guard guard(stream.Lock);
    return stream.DataSection;
}

bool Simulator::HasPrivateCacheMap(flt::FileObject& file) noexcept {
    auto& simFile = static_cast<SimFileObject&>(file);
    std::lock_guard guard(simFile.Stream->Lock);
    return simFile.PrivateCacheMap;
}

void Simulator::FlushCache(flt::SectionObjects& sections) noexcept {
    FlushDirty(static_cast<SimSections&>(sections).Stream, CurrentThread(), 0, WholeFile, PagingReadFlags);
}

bool Simulator::FlushImageSection(flt::SectionObjects& sections) noexcept {
    SimStream& stream = static_cast<SimSections&>(sections).Stream;
    std::lock_guard guard(stream.Lock);
    // Fails only while an image section exists and is in use.
    return !(stream.ImageSection && stream.ImageInUse);
}

bool Simulator::PurgeCacheSection(flt::SectionObjects& sections) noexcept {
    SimStream& stream = static_cast<SimSections&>(sections).Stream;
    bool droppedDirty = false;
    {
        std::lock_guard guard(stream.Lock);
        // A purge fails when set to fail or while user-mapped views exist. Dirty pages are still
        // dropped; the violation is reported after the lock is released.
        if (stream.PurgeFails || stream.UserMappedViews > 0) return false;
        for (const auto& [offset, page] : stream.Cache) droppedDirty = droppedDirty || page.Dirty;
        stream.Cache.clear();
    }
    if (droppedDirty) Violation("a purge threw away data that was never written");
    return true;
}

bool Simulator::UninitializeCacheMap(flt::FileObject& file) noexcept {
    auto& simFile = static_cast<SimFileObject&>(file);
    std::lock_guard guard(simFile.Stream->Lock);
    // Fails when the stream is set to make uninitializing fail, leaving the private cache map in
    // place.
    if (simFile.Stream->UninitializeFails) return false;
    simFile.PrivateCacheMap = false;
    return true;
}

// Refuses while user-mapped views exist. Otherwise it drops the cache and the data section but
// leaves the image section flags as they were; the bool argument is not used.
bool Simulator::ForceSectionClosed(flt::SectionObjects& sections, bool) noexcept {
    SimStream& stream = static_cast<SimSections&>(sections).Stream;
    bool droppedDirty = false;
    {
        std::lock_guard guard(stream.Lock);
        if (stream.UserMappedViews > 0) return false;
        for (const auto& [offset, page] : stream.Cache) droppedDirty = droppedDirty || page.Dirty;
        stream.Cache.clear();
        stream.DataSection = false;
    }
    if (droppedDirty) Violation("a section was closed over data that was never written");
    return true;
}

}  // namespace qbx::sim
