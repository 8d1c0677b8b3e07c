// Opening, closing and syncing files.

#include "driver/fuse/CallerIdentity.h"
#include "driver/fuse/DeviceIo.h"
#include "driver/fuse/FileSystem.h"
#include "driver/fuse/LastError.h"
#include "driver/fuse/ProcPath.h"
#include "driver/fuse/SetIdBits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

namespace qbx::fuse {

namespace {

// Flags the kernel hands over that mean nothing for the underlying open.
constexpr int KernelOnlyFlags = O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW;
// A create tries a new file first and an existing one next; a file that comes and goes
// between the two is tried again a few times.
constexpr int CreateAttempts = 4;

// The offset and length alignment that O_DIRECT needs on fd's file system; 0 without O_DIRECT.
std::uint32_t DirectAlignment(int fd, int flags) noexcept {
    // Returns 0 when the flags lack O_DIRECT; the read and write paths use this value to test
    // whether a request is aligned.
    if ((flags & O_DIRECT) == 0) return 0;
    struct statx about {};
    // The size is taken from STATX_DIOALIGN only when statx fills that field and reports a nonzero
    // offset alignment.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &about) == 0 && (about.stx_mask & STATX_DIOALIGN) != 0 &&
        about.stx_dio_offset_align != 0) {
        return about.stx_dio_offset_align;
    }
    return 4096;  // not reported: a page is aligned for every device
}

// Opens with O_DIRECT where the file system allows it and without where it refuses it.
platform::UniqueFd OpenDirectWhereAllowed(int folder, const char* name, int flags, mode_t mode) noexcept {
    // The first try uses the flags as given. Only an EINVAL on an O_DIRECT open leads to a second
    // try without O_DIRECT; any other failure is returned with its errno.
    const int fd = ::openat(folder, name, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINVAL || (flags & O_DIRECT) == 0) return platform::UniqueFd(fd);
    return platform::UniqueFd(::openat(folder, name, (flags & ~O_DIRECT) | O_CLOEXEC, mode));
}

}  // namespace

// For a create that has not been performed yet, the path is the parent's path plus "/" plus the
// name. It is empty when the parent's path is empty or there is no name.
std::string OpenOp::Path() const {
    if (node_ != nullptr) return node_->Path();
    const std::string folder = parent_ != nullptr ? parent_->Path() : std::string();
    return folder.empty() || name_ == nullptr ? std::string() : folder + "/" + name_;
}

int OpenOp::Perform() noexcept {
    // Perform runs once per op; a second call gets EINVAL.
    if (performed_) return EINVAL;
    performed_ = true;
    return fileSystem_.PerformOpen(*this);
}

int FileSystem::PerformOpen(OpenOp& op) noexcept {
    // The kernel's create and link flags are stripped; the create branch adds O_CREAT and O_EXCL
    // back itself.
    const int flags = op.flags_ & ~KernelOnlyFlags;
    if (op.parent_ == nullptr) {
        // An existing node is opened again through the path that ProcPath gives for its
        // descriptor, with mode 0 since nothing is created.
        op.fd_ = OpenDirectWhereAllowed(AT_FDCWD, ProcPath(op.node_->PathFd()).c_str(), flags, 0);
        if (!op.fd_) return LastError();
        op.disposition_ = (flags & O_TRUNC) != 0 ? OpenDisposition::Overwritten : OpenDisposition::Opened;
    } else {
        const int folder = op.parent_->PathFd();
        // Each attempt tries an exclusive create and then an open of the existing file. If that
        // file vanished in between (ENOENT), the loop tries again, up to four times, and then
        // gives up with ENOENT.
        for (int attempt = 0; attempt < CreateAttempts && !op.fd_; ++attempt) {
            {
                const CallerIdentity identity(op.who_.Uid(), op.who_.Gid());
                if (!identity.Taken()) return EPERM;
                // Only the exclusive create runs under the caller's identity; the open of an
                // existing file below does not.
                op.fd_ = OpenDirectWhereAllowed(folder, op.name_, flags | O_CREAT | O_EXCL, op.mode_);
            }
            if (op.fd_) {
                op.disposition_ = OpenDisposition::Created;
                break;
            }
            // The test uses op.flags_ because O_EXCL was stripped from flags. Without the caller's
            // O_EXCL, an EEXIST falls through to opening the existing file.
            if (errno != EEXIST || (op.flags_ & O_EXCL) != 0) return LastError();
            // Never follow a link that appeared after the kernel found no file by that name.
            op.fd_ = OpenDirectWhereAllowed(folder, op.name_, flags | O_NOFOLLOW, 0);
            if (!op.fd_ && errno != ENOENT) return LastError();
            op.disposition_ = (flags & O_TRUNC) != 0 ? OpenDisposition::Overwritten : OpenDisposition::Opened;
        }
        if (!op.fd_) return ENOENT;
        fuse_entry_param entry{};
        // An O_PATH descriptor for the opened file goes to Remember, which fills in entry.ino and
        // entry.attr for the node and the create reply.
        const int error =
            Remember(platform::UniqueFd(::open(ProcPath(op.fd_.Get()).c_str(), O_PATH | O_CLOEXEC)), entry);
        if (error != 0) {
            // The open file is closed on failure, but a file the loop created stays on disk.
            op.fd_.Reset();
            return error;
        }
        op.node_ = &Node(entry.ino);
        op.remembered_ = true;
        op.attributes_ = entry.attr;
    }
    // Only a truncating open clears set-id bits; when ClearSetIdBits reports that it did, the
    // node's cached attributes are invalidated.
    if (op.disposition_ == OpenDisposition::Overwritten && ClearSetIdBits(op.who_, op.fd_.Get()))
        InvalidateAttributes(*op.node_);
    const int fdFlags = ::fcntl(op.fd_.Get(), F_GETFL);
    // The flags are read back from the descriptor because OpenDirectWhereAllowed may have dropped
    // O_DIRECT. An fcntl failure counts as no flags, which gives alignment 0.
    op.directAlign_ = DirectAlignment(op.fd_.Get(), fdFlags < 0 ? 0 : fdFlags);
    return 0;
}

int FileSystem::FinishOpen(OpenOp& op, fuse_file_info& file) noexcept {
    // Hooks decide whether to call Perform. Success with no descriptor opened becomes EIO.
    int error = hooks_.Open(op);
    if (error == 0 && !op.fd_) error = EIO;  // a hook that let the open stand without opening it
    FileHandle* handle = nullptr;
    if (error == 0) {
        // The handle takes the descriptor and the hooks' state from op, so op no longer holds
        // them.
        handle = new (std::nothrow) FileHandle(*op.node_, std::move(op.fd_), op.flags_ & ~KernelOnlyFlags,
                                               op.directAlign_, op.directIo_, op.who_, std::move(op.state_));
        if (handle == nullptr) error = ENOMEM;
    }
    if (error != 0) {
        // A refused open closes what it opened; a created file stays, as the kernel never
        // learns of it.
        op.fd_.Reset();
        // Forget with count 1 undoes the lookup that Remember added in PerformOpen.
        if (op.remembered_) nodes_.Forget(*op.node_, 1);
        return error;
    }
    // Added before ChooseUse so that, on a refusal, CloseHandle can run the cleanup hooks and
    // remove it.
    opens_.Add(*handle);
    if (const int refused = ChooseUse(op, *handle, file); refused != 0) {
        CloseHandle(*handle);
        if (op.remembered_) nodes_.Forget(*op.node_, 1);
        return refused;
    }
    file.fh = reinterpret_cast<std::uint64_t>(handle);
    // keep_cache 0: the kernel may not keep the file's cached pages across this open.
    file.keep_cache = 0;
    return 0;
}

int FileSystem::ChooseUse(OpenOp& op, FileHandle& handle, fuse_file_info& file) noexcept {
    NodeUse use = NodeUse::Uncached;
    std::int32_t backingId = 0;
    // Backing().Take chooses the node's use. Passthrough is offered only when PassthroughOn()
    // holds, and a direct-I/O open asks for Uncached instead of Cached.
    const int error =
        handle.Node().Backing().Take(fuse_session_fd(session_), handle.Fd(), handle.Node(),
                                     PassthroughOn() ? op.passthrough_ : PassthroughChoice::Refused, handle.MayWrite(),
                                     op.directIo_ ? NodeUse::Uncached : NodeUse::Cached, use, backingId);
    if (error != 0) return error;
    // For passthrough, the backing id from Take goes into the open's answer.
    if (use == NodeUse::Passthrough) AnswerOpenWithBacking(backingId);
    handle.SetUse(use);
    // The kernel bypasses its page cache only for Uncached handles.
    file.direct_io = use == NodeUse::Uncached ? 1 : 0;
    return 0;
}

int FileSystem::Open(const Requestor& who, fuse_ino_t ino, fuse_file_info& file) noexcept {
    // No parent is set, so PerformOpen takes the branch for an existing node.
    OpenOp op(*this, who, file.flags, options_.directIo);
    op.node_ = &Node(ino);
    return FinishOpen(op, file);
}

int FileSystem::Create(const Requestor& who, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info& file,
                       fuse_entry_param& entry) noexcept {
    // O_CREAT is added and a parent is set, so PerformOpen takes the create branch.
    OpenOp op(*this, who, file.flags | O_CREAT, options_.directIo);
    op.parent_ = &Node(parent);
    op.name_ = name;
    op.mode_ = mode;
    const int error = FinishOpen(op, file);
    if (error != 0) return error;
    entry = fuse_entry_param{};
    // The reply uses the node and attributes that Remember produced during PerformOpen.
    entry.ino = NodeId(*op.node_);
    entry.attr_timeout = options_.cacheSeconds;
    entry.entry_timeout = options_.cacheSeconds;
    entry.attr = op.attributes_;
    return 0;
}

int FileSystem::Flush(const Requestor& who, fuse_file_info& file) noexcept {
    // Only records who closed; CloseHandle later passes that requestor to the cleanup hooks.
    Handle(file).NoteCloser(who);
    return 0;
}

void FileSystem::Release(fuse_file_info& file) noexcept { ReleaseHandle(Handle(file)); }

void FileSystem::ReleaseHandle(FileHandle& handle) noexcept {
    // Drop runs before CloseHandle and takes the same use and write access that ChooseUse gave to
    // Take.
    handle.Node().Backing().Drop(fuse_session_fd(session_), handle.Use(), handle.MayWrite());
    CloseHandle(handle);
}

void FileSystem::CloseHandle(FileHandle& handle) noexcept {
    // The cleanup hooks run before the handle leaves opens_.
    const Requestor closer = handle.LastCloser();
    CleanupOp op(closer, handle);
    hooks_.Cleanup(op);
    opens_.Remove(&handle);
}

void FileSystem::ReleaseAbandoned() noexcept {
    // Drains opens_ until it is empty. File handles get a full release, backing included; other
    // opens, such as directory handles, are only removed.
    while (RegisteredOpen* open = opens_.Any()) {
        if (auto* handle = dynamic_cast<FileHandle*>(open)) {
            ReleaseHandle(*handle);
        } else {
            opens_.Remove(open);
        }
    }
}

int FileSystem::Fsync(bool dataOnly, fuse_file_info& file) noexcept {
    // Syncs the handle's own descriptor, whichever flags it was opened with.
    const int fd = Handle(file).Fd();
    return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : LastError();
}

}  // namespace qbx::fuse
