/*
 * The node and attribute half of the pass-through file system. A kernel node id is the address of
 * a FileNode, and FUSE_ROOT_ID stands for the root folder. Names resolve through openat with
 * O_PATH, and each node found counts one lookup in the NodeTable. Attribute, link and statfs
 * requests run on those O_PATH descriptors, either with AT_EMPTY_PATH or through a /proc/self/fd
 * path. Init picks the connection's capabilities from the options and from what the device reader
 * saw offered, then arms the one INIT answer that DeviceIo extends.
 */
#include "driver/fuse/FileSystem.h"

#include "driver/fuse/LastError.h"
#include "driver/fuse/ProcPath.h"
#include "driver/fuse/SetIdBits.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace qbx::fuse {

namespace {

// When fstatat fails, st stays zeroed, so the caller sees device and inode 0 and a mode that is
// not a link.
struct stat StatOf(int fd) noexcept {
    struct stat st {};
    ::fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
    return st;
}

}  // namespace

// The target constructor takes root by rvalue reference, so root still holds its descriptor while
// StatOf reads it; the move happens only into root_.
FileSystem::FileSystem(platform::UniqueFd root, const EngineOptions& options, Hooks& hooks) noexcept
    : FileSystem(std::move(root), StatOf(root.Get()), options, hooks) {}

FileSystem::FileSystem(platform::UniqueFd&& root, const struct stat& rootStat, const EngineOptions& options,
                       Hooks& hooks) noexcept
    : options_(options),
      hooks_(hooks),
      root_(*this, std::move(root), rootStat.st_dev, rootStat.st_ino),
      nodes_(*this) {}

// Any id other than FUSE_ROOT_ID must be one that NodeId gave out for a node the NodeTable still
// holds, since it is cast straight back to a pointer.
FileNode& FileSystem::Node(fuse_ino_t ino) noexcept {
    return ino == FUSE_ROOT_ID ? root_ : *reinterpret_cast<FileNode*>(ino);
}

fuse_ino_t FileSystem::NodeId(const FileNode& node) const noexcept {
    return &node == &root_ ? FUSE_ROOT_ID : reinterpret_cast<fuse_ino_t>(&node);
}

FileHandle& FileSystem::Handle(const fuse_file_info& file) noexcept { return *reinterpret_cast<FileHandle*>(file.fh); }

int FileNode::InvalidateCache() const noexcept { return fileSystem_.Invalidate(*this); }

// readlink does not terminate its result, and a result that fills the whole buffer may be cut
// short, so that case returns empty, as a failure does.
std::string FileNode::Path() const {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(ProcPath(pathFd_.Get()).c_str(), target, sizeof target);
    return length > 0 && static_cast<std::size_t>(length) < sizeof target
               ? std::string(target, static_cast<std::size_t>(length))
               : std::string();
}

// Before SetSession there is nothing to notify, so this returns ENOTCONN; libfuse's negative error
// is turned into a positive errno.
int FileSystem::Invalidate(const FileNode& node) noexcept {
    if (session_ == nullptr) return ENOTCONN;
    return -fuse_lowlevel_notify_inval_inode(session_, NodeId(node), 0, 0);
}

void FileSystem::InvalidateAttributes(const FileNode& node) noexcept {
    // Attributes only (a negative offset): no page is touched, so this is safe within a request.
    if (session_ != nullptr) fuse_lowlevel_notify_inval_inode(session_, NodeId(node), -1, 0);
}

// initReply_ is armed before the answer is sent, so the next reply written becomes the INIT
// answer. initialised_ is set last, after which Read stops scanning requests for offers.
void FileSystem::Init(fuse_conn_info& connection) noexcept {
    // Set-ID bits are the engine's to clear (DeviceIo.h); the older form of that agreement,
    // which also stops the kernel's own clearing, is not wanted.
    connection.want &= ~FUSE_CAP_HANDLE_KILLPRIV;
    initReply_.store(true, std::memory_order_release);
    // Every write reaches the engine while its caller waits, under the caller's identity.
    connection.want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // An open that truncates arrives as one open, so the hooks see it as an overwrite.
    connection.want |= connection.capable & FUSE_CAP_ATOMIC_O_TRUNC;
    // A wanted capability is asked for only where the kernel is capable of it, and an unwanted one
    // is cleared even if libfuse set it by default; spliceWrite drives both SPLICE_WRITE and
    // SPLICE_MOVE.
    const auto choose = [&connection](bool on, unsigned capability) {
        if (on) {
            connection.want |= connection.capable & capability;
        } else {
            connection.want &= ~capability;
        }
    };
    choose(options_.spliceRead, FUSE_CAP_SPLICE_READ);
    choose(options_.spliceWrite, FUSE_CAP_SPLICE_WRITE);
    choose(options_.spliceWrite, FUSE_CAP_SPLICE_MOVE);
    passthroughOn_.store(options_.passthrough && passthroughOffered_.load(std::memory_order_relaxed),
                         std::memory_order_release);
    initialised_.store(true, std::memory_order_relaxed);
}

// An empty pathFd means the openat failed, so errno still holds its reason. The entry is reset so
// that no field is left from an earlier use.
int FileSystem::Remember(platform::UniqueFd pathFd, fuse_entry_param& entry) noexcept {
    if (!pathFd) return LastError();
    entry = fuse_entry_param{};
    if (::fstatat(pathFd.Get(), "", &entry.attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return LastError();
    FileNode* node = nodes_.Remember(std::move(pathFd), entry.attr);
    if (node == nullptr) return ENOMEM;
    entry.ino = NodeId(*node);
    entry.attr_timeout = options_.cacheSeconds;
    entry.entry_timeout = options_.cacheSeconds;
    return 0;
}

// With O_NOFOLLOW, O_PATH opens a symbolic link itself, not its target. Failures other than ENOENT
// reach Remember, which returns their errno.
int FileSystem::Lookup(fuse_ino_t parent, const char* name, fuse_entry_param& entry) noexcept {
    platform::UniqueFd fd(::openat(Node(parent).PathFd(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
        // A name that is not there is remembered by the kernel for as long as a name that is.
        entry = fuse_entry_param{};
        entry.entry_timeout = options_.cacheSeconds;
        return 0;
    }
    return Remember(std::move(fd), entry);
}

int FileSystem::LookupAfterCreate(FileNode& parent, const char* name, fuse_entry_param& entry) noexcept {
    return Remember(platform::UniqueFd(::openat(parent.PathFd(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC)), entry);
}

// The root is a member of FileSystem and not in the NodeTable, so forgetting it does nothing.
void FileSystem::Forget(fuse_ino_t ino, std::uint64_t lookups) noexcept {
    if (ino != FUSE_ROOT_ID) nodes_.Forget(Node(ino), lookups);
}

int FileSystem::GetAttr(fuse_ino_t ino, struct stat& attributes) noexcept {
    return ::fstatat(Node(ino).PathFd(), "", &attributes, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0 ? 0 : LastError();
}

// Mode, owner, size and times are applied in that order, and the first failure returns at once,
// leaving the earlier changes in place. An open's descriptor is used where the request carries
// one.
int FileSystem::SetAttr(const Requestor& who, fuse_ino_t ino, const struct stat& wanted, int toSet,
                        fuse_file_info* file, struct stat& attributes) noexcept {
    FileNode& node = Node(ino);
    const ProcPath path(node.PathFd());
    const int fd = file != nullptr ? Handle(*file).Fd() : -1;
    if ((toSet & FUSE_SET_ATTR_MODE) != 0) {
        const auto change = [&] {
            const int done = fd >= 0 ? ::fchmod(fd, wanted.st_mode) : ::chmod(path.c_str(), wanted.st_mode);
            return done != 0 ? LastError() : 0;
        };
        const int error = ClearedByWrites(wanted.st_mode) ? node.Backing().GiveSetIdBits(change) : change();
        if (error != 0) return error;
    }
    if ((toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
        // An id of -1 leaves that id as it is.
        const uid_t uid = (toSet & FUSE_SET_ATTR_UID) != 0 ? wanted.st_uid : static_cast<uid_t>(-1);
        const gid_t gid = (toSet & FUSE_SET_ATTR_GID) != 0 ? wanted.st_gid : static_cast<gid_t>(-1);
        if (::fchownat(node.PathFd(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return LastError();
    }
    if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
        const int done = fd >= 0 ? ::ftruncate(fd, wanted.st_size) : ::truncate(path.c_str(), wanted.st_size);
        if (done != 0) return LastError();
        // The kernel leaves clearing set-ID bits to the engine, so a truncation clears them here
        // as a write would.
        ClearSetIdBits(who, node.PathFd());
    }
    if ((toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        // A _NOW flag wins over a given time; a time not named stays UTIME_OMIT and is left
        // unchanged.
        if ((toSet & FUSE_SET_ATTR_ATIME_NOW) != 0) {
            times[0].tv_nsec = UTIME_NOW;
        } else if ((toSet & FUSE_SET_ATTR_ATIME) != 0) {
            times[0] = wanted.st_atim;
        }
        if ((toSet & FUSE_SET_ATTR_MTIME_NOW) != 0) {
            times[1].tv_nsec = UTIME_NOW;
        } else if ((toSet & FUSE_SET_ATTR_MTIME) != 0) {
            times[1] = wanted.st_mtim;
        }
        // A link's own times are set through its O_PATH descriptor; a file's through its path,
        // which also works for a file opened read-only.
        const int done = S_ISLNK(StatOf(node.PathFd()).st_mode)
                             ? ::utimensat(node.PathFd(), "", times, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW)
                             : ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        if (done != 0) return LastError();
    }
    return GetAttr(ino, attributes);
}

int FileSystem::ReadLink(fuse_ino_t ino, std::span<char> target) noexcept {
    // One byte is kept free for the terminator, so a target that fills the span is returned cut
    // short.
    const ssize_t length = ::readlinkat(Node(ino).PathFd(), "", target.data(), target.size() - 1);
    if (length < 0) return LastError();
    target[static_cast<std::size_t>(length)] = '\0';
    return 0;
}

int FileSystem::StatFs(fuse_ino_t ino, struct statvfs& usage) noexcept {
    return ::fstatvfs(Node(ino).PathFd(), &usage) == 0 ? 0 : LastError();
}

}  // namespace qbx::fuse
