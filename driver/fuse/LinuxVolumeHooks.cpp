#include "driver/fuse/LinuxVolumeHooks.h"

#include "driver/fuse/FilterAudit.h"
#include "driver/fuse/LinuxCallbackData.h"
#include "driver/fuse/LinuxProcesses.h"
#include "driver/fuse/ThreadBuffer.h"

#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace qbx::fuse {

namespace {

int ErrnoOf(flt::NTSTATUS status) noexcept {
    switch (status) {
        case flt::STATUS_SUCCESS:
        case flt::STATUS_END_OF_FILE:
            return 0;
        case flt::STATUS_OBJECT_NAME_NOT_FOUND:
            return ENOENT;
        case flt::STATUS_OBJECT_NAME_COLLISION:
            return EEXIST;
        case flt::STATUS_INSUFFICIENT_RESOURCES:
        case flt::STATUS_NO_MEMORY:
            return ENOMEM;
        case flt::STATUS_INVALID_PARAMETER:
            return EINVAL;
        case flt::STATUS_NOT_SUPPORTED:
            return EOPNOTSUPP;
        case flt::STATUS_ACCESS_DENIED:
        case flt::STATUS_SHARING_VIOLATION:
            return EACCES;
        default:
            return flt::NT_SUCCESS(status) ? 0 : EIO;
    }
}

// The open's disposition and options as the create path knows them.
std::uint32_t CreateDisposition(int flags) noexcept {
    if ((flags & O_CREAT) != 0) {
        if ((flags & O_EXCL) != 0) return flt::FILE_CREATE;
        return (flags & O_TRUNC) != 0 ? flt::FILE_OVERWRITE_IF : flt::FILE_OPEN_IF;
    }
    return (flags & O_TRUNC) != 0 ? flt::FILE_OVERWRITE : flt::FILE_OPEN;
}

// Linux opens ask for reading, writing or both; deleting needs no open here (unlink and rename
// act on names), so DELETE is never asked for.
std::uint32_t DesiredAccess(int flags) noexcept {
    const int mode = flags & O_ACCMODE;
    std::uint32_t access = flt::SYNCHRONIZE | flt::READ_CONTROL;
    if (mode == O_RDONLY || mode == O_RDWR) access |= flt::FILE_READ_DATA;
    if (mode == O_WRONLY || mode == O_RDWR) access |= flt::FILE_WRITE_DATA;
    return access;
}

std::uint64_t Information(OpenDisposition disposition) noexcept {
    switch (disposition) {
        case OpenDisposition::Created:
            return flt::FILE_CREATED;
        case OpenDisposition::Overwritten:
            return flt::FILE_OVERWRITTEN;
        case OpenDisposition::Opened:
            break;
    }
    return flt::FILE_OPENED;
}

template <class Op>
LinuxFileObject* FileOf(const Op& op) noexcept {
    return static_cast<LinuxFileObject*>(op.State());
}

std::uint32_t SectorOf(const LinuxFileObject& file) noexcept { return file.Volume.SectorSize; }

// The host's own reads of a header range for a read-modify-write are deciphered as the database
// server's are: the filter knows the server by this name and the host's verdict.
std::shared_ptr<LinuxProcess> HeaderMerge() {
    static const auto process = std::make_shared<LinuxProcess>(0, "sqlservr", true);
    return process;
}

}  // namespace

// One request handed to the filter: the callbacks of its operation, run while the filter is
// counted in flight, with the requesting process as the current one.
class LinuxVolumeHooks::Request {
public:
    Request(LinuxFilterManager& manager, const Requestor& who, flt::IrpMajor major) noexcept
        : callback_(manager), thread_(manager.Processes(), who), scope_(thread_) {
        Prepare(major);
    }
    // A request of the host's own, made for process.
    Request(LinuxFilterManager& manager, std::shared_ptr<LinuxProcess> process, flt::IrpMajor major) noexcept
        : callback_(manager), thread_(std::move(process)), scope_(thread_) {
        Prepare(major);
    }

    // Whether the filter is there to take the request.
    bool Filtering() const noexcept { return callback_.Filter() != nullptr; }
    LinuxProcess& Process() { return thread_.Process(); }

    void Target(const flt::FltObjects& objects) noexcept {
        objects_ = objects;
        Data.Iopb.TargetInstance = objects.Instance;
        Data.Iopb.TargetFileObject = objects.FileObject;
    }
    const flt::FltObjects& Objects() const noexcept { return objects_; }

    flt::PreopStatus Pre() noexcept { return call_.Pre(Data, objects_); }
    void Post() noexcept { call_.Post(Data, objects_); }
    // The errno of a request the filter completed in its pre-operation.
    int Refused() const noexcept {
        const int error = ErrnoOf(Data.IoStatus.Status);
        return error != 0 ? error : EIO;
    }

    LinuxCallbackData Data;

private:
    void Prepare(flt::IrpMajor major) noexcept {
        if (callback_.Filter() == nullptr) return;
        call_ = host::OperationCall(*callback_.Filter(), major);
        Data.Flags = flt::FLTFL_CALLBACK_DATA_IRP_OPERATION;
        Data.RequestorThread = &thread_;
        Data.Iopb.MajorFunction = major;
    }

    LinuxFilterManager::CallbackGuard callback_;
    LinuxThread thread_;
    LinuxProcesses::RequestScope scope_;
    host::OperationCall call_;
    flt::FltObjects objects_;
};

int LinuxVolumeHooks::Open(OpenOp& op) noexcept {
    Request request(manager_, op.Who(), flt::IrpMajor::Create);
    if (!request.Filtering()) {
        if (manager_.FailClosed()) return EACCES;
        op.SetPassthrough(PassthroughChoice::Wanted);
        return op.Perform();
    }
    auto file = std::make_unique<LinuxFileObject>(manager_, volume_, op.Path());
    request.Target(manager_.ObjectsOf(*file));
    if (request.Data.Iopb.TargetInstance == nullptr) {
        op.SetPassthrough(PassthroughChoice::Wanted);
        return op.Perform();
    }
    flt::CreateParameters& create = request.Data.Iopb.Create;
    const int flags = op.Flags();
    create.Options = flt::CreateOptions(
        CreateDisposition(flags),
        flt::FILE_NON_DIRECTORY_FILE | ((flags & O_DIRECT) != 0 ? flt::FILE_NO_INTERMEDIATE_BUFFERING : 0));
    create.DesiredAccess = create.OriginalDesiredAccess = DesiredAccess(flags);

    if (request.Pre() == flt::PreopStatus::Complete) {
        AuditOpenEnded(request.Data.IoStatus.Status, request.Process(), op.Who(), file->Path, flags);
        const int error = ErrnoOf(request.Data.IoStatus.Status);
        return error != 0 ? error : EACCES;
    }
    const int error = op.Perform();
    const bool filteredBefore = error == 0 && op.Node()->Filtered();
    if (error == 0) manager_.OpenStream(*file, *op.Node(), op.Fd());
    request.Data.IoStatus = {error == 0 ? flt::STATUS_SUCCESS : flt::STATUS_UNSUCCESSFUL,
                             error == 0 ? Information(op.Disposition()) : 0};
    request.Post();
    if (error != 0) return error;
    if (file->Cancelled || !flt::NT_SUCCESS(request.Data.IoStatus.Status)) {
        AuditOpenEnded(request.Data.IoStatus.Status, request.Process(), op.Who(), file->Path, flags);
        const int refused = ErrnoOf(request.Data.IoStatus.Status);
        return refused != 0 ? refused : EACCES;
    }
    if (manager_.StreamHasContext(*file->Stream)) {
        // Opens that bypass the filter would write the header region unenciphered: while the
        // file has such opens it gets no record, and this open fails as a sharing conflict.
        if (!op.Node()->Backing().RecordAllowed()) {
            manager_.DeleteStreamContext(*request.Objects().Instance, *file);
            return ETXTBSY;
        }
        // A file with a record: every read and write of every process goes to the filter.
        op.SetDirectIo(true);
        // Pages cached for opens made before the record appeared hold the file as it was
        // (perhaps its plain header): they are dropped before this open returns.
        if (!filteredBefore && op.Disposition() != OpenDisposition::Created) op.Node()->InvalidateCache();
    } else {
        // Neither the filter nor the page cache's rules care for its bytes. A database file
        // that this process may read only as stored joins only opens served so already: the
        // database server's next open of it would give it a record.
        op.SetPassthrough(file->Watched ? PassthroughChoice::Joined : PassthroughChoice::Wanted);
    }
    op.Keep(std::move(file));
    return 0;
}

int LinuxVolumeHooks::ReadPlain(LinuxFileObject& file, std::uint64_t offset, std::span<std::uint8_t> into,
                                std::size_t& got) noexcept {
    got = 0;
    Request merge(manager_, HeaderMerge(), flt::IrpMajor::Read);
    if (!merge.Filtering()) return EIO;
    merge.Target(manager_.ObjectsOf(file));
    if (merge.Objects().Instance == nullptr) return EIO;
    std::uint32_t read = 0;
    const auto length = static_cast<std::uint32_t>(into.size());
    const flt::NTSTATUS status =
        manager_.ReadFile(*merge.Objects().Instance, file, offset, length, into.data(), 0, read);
    if (status != flt::STATUS_END_OF_FILE && !flt::NT_SUCCESS(status)) return ErrnoOf(status);
    merge.Data.Iopb.IrpFlags = flt::IRP_NOCACHE;
    merge.Data.Iopb.ReadWrite = {length, offset, into.data(), nullptr};
    if (merge.Pre() == flt::PreopStatus::Complete) return merge.Refused();
    merge.Data.IoStatus = {read == 0 ? flt::STATUS_END_OF_FILE : flt::STATUS_SUCCESS, read};
    merge.Post();
    const int error = ErrnoOf(merge.Data.IoStatus.Status);
    if (error == 0) got = read;
    return error;
}

bool LinuxVolumeHooks::IsDatabaseFile(LinuxFileObject& file) noexcept {
    std::array<std::uint8_t, fileform::HEADER_BYTES> first;
    const std::span<std::uint8_t> sector(first.data(),
                                         std::clamp<std::uint32_t>(SectorOf(file), 512, fileform::HEADER_BYTES));
    std::size_t got = 0;
    // A file whose first bytes cannot be had is taken for one.
    const bool database = ReadPlain(file, 0, sector, got) != 0 || (got >= 8 && fileform::IsSignature(first.data()));
    ::explicit_bzero(first.data(), first.size());
    return database;
}

int LinuxVolumeHooks::ThroughPageCache(LinuxFileObject& file, const char* what) noexcept {
    char line[600];
    const std::string path = file.Node != nullptr ? file.Node->Path() : file.Path;
    if (IsDatabaseFile(file)) {
        std::snprintf(line, sizeof line,
                      "QBXFlt: %s through the page cache refused on the header of %s: the cache is shared by every "
                      "process and may hold only the stored bytes (use read and write, not mmap, sendfile or splice)\n",
                      what, path.c_str());
        manager_.DbgPrint(line);
        return EIO;
    }
    std::snprintf(line, sizeof line,
                  "QBXFlt: %s through the page cache of %s, which is no database file: its record is dropped\n", what,
                  path.c_str());
    manager_.DbgPrint(line);
    const flt::FltObjects objects = manager_.ObjectsOf(file);
    if (objects.Instance != nullptr) manager_.DeleteStreamContext(*objects.Instance, file);
    return 0;
}

int LinuxVolumeHooks::ReadRange(Request& request, LinuxFileObject& file, ReadOp& op, const ByteRange& range) noexcept {
    request.Target(manager_.ObjectsOf(file));
    // The bytes are read first: the filter sees the request with its buffer, and its post-read
    // deciphers them in place.
    const int error = op.Perform(range.offset, range.length);
    if (error != 0) return error;
    if (range.offset < fileform::HEADER_BYTES)
        op.WipeAfterReply(
            op.Data().first(std::min<std::size_t>(op.Data().size(), fileform::HEADER_BYTES - range.offset)));
    request.Data.Iopb.IrpFlags = op.Cached() ? flt::IRP_PAGING_IO : flt::IRP_NOCACHE;
    request.Data.Iopb.ReadWrite = {static_cast<std::uint32_t>(range.length), range.offset, op.Data().data(), nullptr};
    if (request.Pre() == flt::PreopStatus::Complete) return request.Refused();
    request.Data.IoStatus = {op.Data().empty() && range.length != 0 ? flt::STATUS_END_OF_FILE : flt::STATUS_SUCCESS,
                             op.Data().size()};
    request.Post();
    return ErrnoOf(request.Data.IoStatus.Status);
}

int LinuxVolumeHooks::Read(ReadOp& op) noexcept {
    LinuxFileObject* file = FileOf(op);
    Request request(manager_, op.Who(), flt::IrpMajor::Read);
    if (!request.Filtering()) return manager_.FailClosed() ? EIO : op.Perform();
    if (file == nullptr || file->Stream == nullptr) return op.Perform();
    const ByteRange asked{op.Offset(), op.Length()};
    if (!InHeaderRegion(asked)) return ReadRange(request, *file, op, asked);
    std::shared_lock lock(file->Stream->HeaderLock);
    if (op.Cached() && request.Process().Trusted) {
        const int refused = ThroughPageCache(*file, "a read by the database server");
        return refused != 0 ? refused : op.Perform();
    }
    return ReadRange(request, *file, op, CoveringRange(asked, SectorOf(*file)));
}

int LinuxVolumeHooks::WriteRange(Request& request, LinuxFileObject& file, WriteOp& op, std::uint64_t offset,
                                 std::span<std::uint8_t> bytes) noexcept {
    request.Target(manager_.ObjectsOf(file));
    request.Data.Iopb.IrpFlags = op.Cached() ? flt::IRP_PAGING_IO : flt::IRP_NOCACHE;
    request.Data.Iopb.ReadWrite = {static_cast<std::uint32_t>(bytes.size()), offset, bytes.data(), nullptr};
    if (request.Pre() == flt::PreopStatus::Complete) return request.Refused();
    // A swapped-in buffer (the enciphered copy) goes to the file instead of the engine's bytes.
    std::span<const std::uint8_t> stored = bytes;
    if (request.Data.Swapped && (request.Data.Flags & flt::FLTFL_CALLBACK_DATA_DIRTY) != 0) {
        const flt::ReadWriteParameters& io = request.Data.Iopb.ReadWrite;
        const void* from = io.MdlAddress != nullptr ? io.MdlAddress->StartVa : io.Buffer;
        if (from == nullptr) return EIO;
        stored = {static_cast<const std::uint8_t*>(from), bytes.size()};
    }
    const int error = op.Perform(offset, stored);
    request.Data.IoStatus = {error == 0 ? flt::STATUS_SUCCESS : flt::STATUS_UNSUCCESSFUL,
                             error == 0 ? op.Written() : 0};
    request.Post();
    return error != 0 ? error : ErrnoOf(request.Data.IoStatus.Status);
}

int LinuxVolumeHooks::ReadModifyWrite(Request& request, LinuxFileObject& file, WriteOp& op,
                                      const ByteRange& range) noexcept {
    const std::span<std::uint8_t> cover = ThreadBuffer(range.length, BufferUse::Covering);
    if (cover.size() < range.length) return ENOMEM;
    const std::size_t header = std::min<std::uint64_t>(range.End(), fileform::HEADER_BYTES) - range.offset;
    std::fill_n(cover.begin(), header, std::uint8_t{0});
    std::size_t got = 0;
    int error = ReadPlain(file, range.offset, cover.first(header), got);
    if (error == 0) {
        std::fill(cover.begin() + static_cast<std::ptrdiff_t>(got), cover.begin() + static_cast<std::ptrdiff_t>(header),
                  std::uint8_t{0});
        const std::span<const std::uint8_t> data = op.Data();
        std::copy(data.begin(), data.end(), cover.begin() + static_cast<std::ptrdiff_t>(op.Offset() - range.offset));
        // The sectors around the caller's bytes go back as far as the file reaches, never further.
        const std::uint64_t end = std::max<std::uint64_t>(op.Offset() + data.size(), range.offset + got);
        error = WriteRange(request, file, op, range.offset, cover.first(static_cast<std::size_t>(end - range.offset)));
    }
    ::explicit_bzero(cover.data(), header);
    return error;
}

int LinuxVolumeHooks::Write(WriteOp& op) noexcept {
    LinuxFileObject* file = FileOf(op);
    Request request(manager_, op.Who(), flt::IrpMajor::Write);
    if (!request.Filtering()) return manager_.FailClosed() ? EIO : op.Perform();
    if (file == nullptr || file->Stream == nullptr) return op.Perform();
    const ByteRange asked{op.Offset(), op.Data().size()};
    if (!InHeaderRegion(asked)) return WriteRange(request, *file, op, asked.offset, op.Data());
    if (op.Cached()) {
        // Cached pages hold stored bytes, which the filter would encipher again.
        std::shared_lock lock(file->Stream->HeaderLock);
        const int refused = ThroughPageCache(*file, "a write-back of mapped pages");
        return refused != 0 ? refused : op.Perform();
    }
    const ByteRange range = CoveringRange(asked, SectorOf(*file));
    if (range == asked) {
        std::shared_lock lock(file->Stream->HeaderLock);
        return WriteRange(request, *file, op, asked.offset, op.Data());
    }
    std::unique_lock lock(file->Stream->HeaderLock);
    return ReadModifyWrite(request, *file, op, range);
}

void LinuxVolumeHooks::Cleanup(CleanupOp& op) noexcept {
    LinuxFileObject* file = FileOf(op);
    if (file == nullptr) return;
    {
        Request request(manager_, op.Who(), flt::IrpMajor::Cleanup);
        if (request.Filtering()) {
            request.Target(manager_.ObjectsOf(*file));
            if (request.Pre() != flt::PreopStatus::Complete) {
                request.Data.IoStatus = {flt::STATUS_SUCCESS, 0};
                request.Post();
            }
        }
    }
    manager_.CloseStream(*file);
}

}  // namespace qbx::fuse
