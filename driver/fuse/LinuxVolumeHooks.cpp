#include "driver/fuse/LinuxVolumeHooks.h"

#include "driver/fuse/LinuxCallbackData.h"
#include "driver/fuse/LinuxProcesses.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace qbx::fuse {

namespace {

int ErrnoOf(flt::NTSTATUS status) noexcept {
    switch (status) {
        case flt::STATUS_SUCCESS:
        case flt::STATUS_END_OF_FILE: return 0;
        case flt::STATUS_OBJECT_NAME_NOT_FOUND: return ENOENT;
        case flt::STATUS_OBJECT_NAME_COLLISION: return EEXIST;
        case flt::STATUS_INSUFFICIENT_RESOURCES:
        case flt::STATUS_NO_MEMORY: return ENOMEM;
        case flt::STATUS_INVALID_PARAMETER: return EINVAL;
        case flt::STATUS_NOT_SUPPORTED: return EOPNOTSUPP;
        case flt::STATUS_ACCESS_DENIED:
        case flt::STATUS_SHARING_VIOLATION: return EACCES;
        default: return flt::NT_SUCCESS(status) ? 0 : EIO;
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
        case OpenDisposition::Created: return flt::FILE_CREATED;
        case OpenDisposition::Overwritten: return flt::FILE_OVERWRITTEN;
        case OpenDisposition::Opened: break;
    }
    return flt::FILE_OPENED;
}

}  // namespace

// One request handed to the filter: the callbacks of its operation, run while the filter is
// counted in flight, with the requesting process as the current one.
class LinuxVolumeHooks::Request {
public:
    Request(LinuxFilterManager& manager, const Requestor& who, flt::IrpMajor major) noexcept
        : callback_(manager), thread_(manager.Processes(), who), scope_(thread_) {
        if (callback_.Filter() == nullptr) return;
        call_ = host::OperationCall(*callback_.Filter(), major);
        Data.Flags = flt::FLTFL_CALLBACK_DATA_IRP_OPERATION;
        Data.RequestorThread = &thread_;
        Data.Iopb.MajorFunction = major;
    }

    // Whether the filter is there to take the request.
    bool Filtering() const noexcept { return callback_.Filter() != nullptr; }

    void Target(const flt::FltObjects& objects) noexcept {
        objects_ = objects;
        Data.Iopb.TargetInstance = objects.Instance;
        Data.Iopb.TargetFileObject = objects.FileObject;
    }

    flt::PreopStatus Pre() noexcept { return call_.Pre(Data, objects_); }
    void Post() noexcept { call_.Post(Data, objects_); }

    LinuxCallbackData Data;

private:
    LinuxFilterManager::CallbackGuard callback_;
    LinuxThread thread_;
    LinuxProcesses::RequestScope scope_;
    host::OperationCall call_;
    flt::FltObjects objects_;
};

std::shared_ptr<LinuxFileObject> LinuxVolumeHooks::FileOf(int fd) noexcept {
    std::shared_lock guard(lock_);
    const auto found = files_.find(fd);
    return found != files_.end() ? found->second : nullptr;
}

int LinuxVolumeHooks::Open(OpenOp& op) noexcept {
    Request request(manager_, op.Who(), flt::IrpMajor::Create);
    if (!request.Filtering()) return manager_.FailClosed() ? EACCES : op.Perform();
    auto file = std::make_shared<LinuxFileObject>(volume_, op.Path());
    request.Target(manager_.ObjectsOf(*file));
    if (request.Data.Iopb.TargetInstance == nullptr) return op.Perform();
    flt::CreateParameters& create = request.Data.Iopb.Create;
    const int flags = op.Flags();
    create.Options = flt::CreateOptions(CreateDisposition(flags), flt::FILE_NON_DIRECTORY_FILE |
                                                                      ((flags & O_DIRECT) != 0 ? flt::FILE_NO_INTERMEDIATE_BUFFERING : 0));
    create.DesiredAccess = create.OriginalDesiredAccess = DesiredAccess(flags);

    if (request.Pre() == flt::PreopStatus::Complete) {
        const int error = ErrnoOf(request.Data.IoStatus.Status);
        return error != 0 ? error : EACCES;
    }
    const int error = op.Perform();
    if (error == 0) manager_.OpenStream(*file, *op.Node(), op.Fd());
    request.Data.IoStatus = {error == 0 ? flt::STATUS_SUCCESS : flt::STATUS_UNSUCCESSFUL,
                             error == 0 ? Information(op.Disposition()) : 0};
    request.Post();
    if (error != 0) return error;
    if (file->Cancelled || !flt::NT_SUCCESS(request.Data.IoStatus.Status)) {
        manager_.CloseStream(*file);
        const int refused = ErrnoOf(request.Data.IoStatus.Status);
        return refused != 0 ? refused : EACCES;
    }
    // A file with a record: every read and write of every process goes to the filter.
    if (manager_.StreamHasContext(*file->Stream)) op.SetDirectIo(true);
    std::shared_ptr<LinuxFileObject> stale;
    {
        std::unique_lock guard(lock_);
        // An open the engine dropped without a release left its descriptor's number behind.
        std::shared_ptr<LinuxFileObject>& slot = files_[op.Fd()];
        stale = std::exchange(slot, std::move(file));
    }
    if (stale != nullptr) manager_.CloseStream(*stale);
    return 0;
}

int LinuxVolumeHooks::Read(ReadOp& op) noexcept {
    const std::shared_ptr<LinuxFileObject> file = FileOf(op.Fd());
    Request request(manager_, op.Who(), flt::IrpMajor::Read);
    if (!request.Filtering()) return manager_.FailClosed() ? EIO : op.Perform();
    if (file == nullptr) return op.Perform();
    request.Target(manager_.ObjectsOf(*file));
    // The bytes are read first: the filter sees the request with its buffer, and its post-read
    // deciphers them in place.
    const int error = op.Perform();
    if (error != 0) return error;
    request.Data.Iopb.IrpFlags = flt::IRP_NOCACHE;
    request.Data.Iopb.ReadWrite = {static_cast<std::uint32_t>(op.Length()), op.Offset(), op.Data().data(), nullptr};
    if (request.Pre() == flt::PreopStatus::Complete) {
        const int refused = ErrnoOf(request.Data.IoStatus.Status);
        return refused != 0 ? refused : EIO;
    }
    request.Data.IoStatus = {op.Data().empty() && op.Length() != 0 ? flt::STATUS_END_OF_FILE : flt::STATUS_SUCCESS,
                             op.Data().size()};
    request.Post();
    return ErrnoOf(request.Data.IoStatus.Status);
}

int LinuxVolumeHooks::Write(WriteOp& op) noexcept {
    const std::shared_ptr<LinuxFileObject> file = FileOf(op.Fd());
    Request request(manager_, op.Who(), flt::IrpMajor::Write);
    if (!request.Filtering()) return manager_.FailClosed() ? EIO : op.Perform();
    if (file == nullptr) return op.Perform();
    request.Target(manager_.ObjectsOf(*file));
    const std::span<std::uint8_t> data = op.Data();
    request.Data.Iopb.IrpFlags = flt::IRP_NOCACHE;
    request.Data.Iopb.ReadWrite = {static_cast<std::uint32_t>(data.size()), op.Offset(), data.data(), nullptr};
    if (request.Pre() == flt::PreopStatus::Complete) {
        const int refused = ErrnoOf(request.Data.IoStatus.Status);
        return refused != 0 ? refused : EIO;
    }
    // A swapped-in buffer (the enciphered copy) replaces the engine's copy of the caller's bytes.
    if (request.Data.Swapped && (request.Data.Flags & flt::FLTFL_CALLBACK_DATA_DIRTY) != 0) {
        const flt::ReadWriteParameters& io = request.Data.Iopb.ReadWrite;
        const void* from = io.MdlAddress != nullptr ? io.MdlAddress->StartVa : io.Buffer;
        if (from == nullptr) return EIO;
        std::memcpy(data.data(), from, data.size());
    }
    const int error = op.Perform();
    request.Data.IoStatus = {error == 0 ? flt::STATUS_SUCCESS : flt::STATUS_UNSUCCESSFUL,
                             error == 0 ? op.Written() : 0};
    request.Post();
    return error != 0 ? error : ErrnoOf(request.Data.IoStatus.Status);
}

void LinuxVolumeHooks::Cleanup(CleanupOp& op) noexcept {
    std::shared_ptr<LinuxFileObject> file;
    {
        std::unique_lock guard(lock_);
        const auto found = files_.find(op.Fd());
        if (found == files_.end()) return;
        file = std::move(found->second);
        files_.erase(found);
    }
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
