// The kernel's requests, adapted: each takes the request apart, runs the file system's
// operation and answers in one place, an errno becoming the request's error.

#include "driver/fuse/FileSystem.h"
#include "driver/fuse/FuseRing.h"
#include "driver/fuse/ThreadBuffer.h"

#include <limits.h>
#include <string.h>

namespace qbx::fuse {

namespace {

// The user data libfuse returns with every request is the FileSystem, and each handler reaches it
// through this.
FileSystem& Fs(fuse_req_t request) noexcept { return *static_cast<FileSystem*>(fuse_req_userdata(request)); }

// The calling process, user and group, taken from the request's context.
Requestor Who(fuse_req_t request) noexcept {
    const fuse_ctx* context = fuse_req_ctx(request);
    return Requestor(context->pid, context->uid, context->gid);
}

// Views the per-thread byte buffer as characters; an empty span means it could not be made that
// large, and callers turn that into ENOMEM.
std::span<char> TextBuffer(std::size_t bytes) noexcept {
    const std::span<std::uint8_t> buffer = ThreadBuffer(bytes);
    return {reinterpret_cast<char*>(buffer.data()), buffer.size()};
}

void ReplyError(fuse_req_t request, int error) noexcept { fuse_reply_err(request, error); }

// Each reply helper sends either the error or the success reply, never both, since a request is
// answered exactly once.
void ReplyEntry(fuse_req_t request, int error, const fuse_entry_param& entry) noexcept {
    if (error != 0) {
        fuse_reply_err(request, error);
    } else {
        fuse_reply_entry(request, &entry);
    }
}

void ReplyAttributes(fuse_req_t request, int error, const struct stat& attributes, double seconds) noexcept {
    if (error != 0) {
        fuse_reply_err(request, error);
    } else {
        fuse_reply_attr(request, &attributes, seconds);
    }
}

// Only a successful open carries a handle that could leak, so the success reply's result is
// checked and the error reply's is not.
void ReplyOpen(fuse_req_t request, int error, const fuse_file_info& file) noexcept {
    if (error != 0) {
        fuse_reply_err(request, error);
    } else if (fuse_reply_open(request, &file) == -ENOENT) {
        // The caller was interrupted and is gone: nobody will ever release this open.
        if (file.fh != 0) Fs(request).Release(const_cast<fuse_file_info&>(file));
    }
}

// For directory listings, bytes is the filled prefix of the buffer.
void ReplyBytes(fuse_req_t request, int error, std::span<const char> bytes) noexcept {
    if (error != 0) {
        fuse_reply_err(request, error);
    } else {
        fuse_reply_buf(request, bytes.data(), bytes.size());
    }
}

// Without a buffer the caller asked only for the length.
void ReplyXattr(fuse_req_t request, int error, std::span<const char> buffer, std::size_t length) noexcept {
    if (error != 0) {
        fuse_reply_err(request, error);
    } else if (buffer.empty()) {
        fuse_reply_xattr(request, length);
    } else {
        fuse_reply_buf(request, buffer.data(), length);
    }
}

// libfuse calls init before any request, with the session's user data, so data is cast directly
// rather than reached through a request.
void Init(void* data, fuse_conn_info* connection) { static_cast<FileSystem*>(data)->Init(*connection); }

void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    // entry starts zeroed so no stale field can be sent; it goes out only when error is 0.
    fuse_entry_param entry{};
    const int error = Fs(request).Lookup(parent, name, entry);
    ReplyEntry(request, error, entry);
}

void Forget(fuse_req_t request, fuse_ino_t ino, std::uint64_t lookups) {
    Fs(request).Forget(ino, lookups);
    // A forget takes no reply; fuse_reply_none only frees the request.
    fuse_reply_none(request);
}

void ForgetMany(fuse_req_t request, std::size_t count, fuse_forget_data* forgets) {
    // A batch of forgets is handled as the same number of single forgets, in order.
    for (std::size_t i = 0; i < count; ++i) Fs(request).Forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(request);
}

void GetAttr(fuse_req_t request, fuse_ino_t ino, fuse_file_info*) {
    struct stat attributes {};
    const int error = Fs(request).GetAttr(ino, attributes);
    // The kernel may cache the attributes for the configured number of seconds.
    ReplyAttributes(request, error, attributes, Fs(request).Options().cacheSeconds);
}

void SetAttr(fuse_req_t request, fuse_ino_t ino, struct stat* wanted, int toSet, fuse_file_info* file) {
    struct stat attributes {};
    // wanted holds new values only for the fields named in toSet; file is null when the change is
    // not made through an open.
    const int error = Fs(request).SetAttr(Who(request), ino, *wanted, toSet, file, attributes);
    ReplyAttributes(request, error, attributes, Fs(request).Options().cacheSeconds);
}

void ReadLink(fuse_req_t request, fuse_ino_t ino) {
    // PATH_MAX + 1 leaves room for the terminating NUL after the longest target, since
    // fuse_reply_readlink takes a C string.
    const std::span<char> target = TextBuffer(PATH_MAX + 1);
    // An empty span means no buffer could be had: ENOMEM, and ReadLink is not called.
    const int error = target.empty() ? ENOMEM : Fs(request).ReadLink(ino, target);
    if (error != 0) {
        fuse_reply_err(request, error);
    } else {
        fuse_reply_readlink(request, target.data());
    }
}

void MakeNode(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, dev_t device) {
    fuse_entry_param entry{};
    const int error = Fs(request).MakeNode(Who(request), parent, name, mode, device, entry);
    ReplyEntry(request, error, entry);
}

void MakeDirectory(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode) {
    fuse_entry_param entry{};
    const int error = Fs(request).MakeDirectory(Who(request), parent, name, mode, entry);
    ReplyEntry(request, error, entry);
}

void Unlink(fuse_req_t request, fuse_ino_t parent, const char* name) {
    ReplyError(request, Fs(request).Unlink(parent, name));
}

void RemoveDirectory(fuse_req_t request, fuse_ino_t parent, const char* name) {
    ReplyError(request, Fs(request).RemoveDirectory(parent, name));
}

void MakeSymlink(fuse_req_t request, const char* target, fuse_ino_t parent, const char* name) {
    fuse_entry_param entry{};
    const int error = Fs(request).MakeSymlink(Who(request), target, parent, name, entry);
    ReplyEntry(request, error, entry);
}

void Rename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
            unsigned int flags) {
    // flags are the renameat2 flags, such as RENAME_NOREPLACE, passed on unchanged.
    ReplyError(request, Fs(request).Rename(parent, name, newParent, newName, flags));
}

void Link(fuse_req_t request, fuse_ino_t ino, fuse_ino_t parent, const char* name) {
    fuse_entry_param entry{};
    const int error = Fs(request).Link(ino, parent, name, entry);
    ReplyEntry(request, error, entry);
}

void Open(fuse_req_t request, fuse_ino_t ino, fuse_file_info* file) {
    // Open may set the handle and options in file, which ReplyOpen then sends back.
    const int error = Fs(request).Open(Who(request), ino, *file);
    ReplyOpen(request, error, *file);
}

void Create(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* file) {
    fuse_entry_param entry{};
    const int error = Fs(request).Create(Who(request), parent, name, mode, *file, entry);
    if (error != 0) {
        fuse_reply_err(request, error);
    } else if (fuse_reply_create(request, &entry, file) == -ENOENT) {
        Fs(request).Release(*file);
        Fs(request).Forget(entry.ino, 1);
    }
}

void Read(fuse_req_t request, fuse_ino_t, std::size_t length, off_t offset, fuse_file_info* file) {
    // Read fills reply either with bytes in memory or with a descriptor range to be spliced.
    ReadReply reply;
    const int error = Fs(request).Read(Who(request), *file, length, offset, reply);
    if (error != 0) {
        fuse_reply_err(request, error);
    } else if (reply.spliceFd >= 0) {
        // A buffer that names a descriptor and a position lets libfuse splice spliceLength bytes
        // at spliceOffset from spliceFd without copying them through this process;
        // FUSE_BUF_SPLICE_MOVE asks for pages to be moved where possible.
        fuse_bufvec data = FUSE_BUFVEC_INIT(reply.spliceLength);
        data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        data.buf[0].fd = reply.spliceFd;
        data.buf[0].pos = static_cast<off_t>(reply.spliceOffset);
        fuse_reply_data(request, &data, FUSE_BUF_SPLICE_MOVE);
    } else {
        fuse_reply_buf(request, reinterpret_cast<const char*>(reply.data.data()), reply.data.size());
    }
    // wipe names memory that held the reply's bytes, and it is cleared only after the reply was
    // sent; explicit_bzero is not optimized away.
    if (!reply.wipe.empty()) {
        ::explicit_bzero(reply.wipe.data(), reply.wipe.size());
        // Answered through a ring entry, the reply was copied there.
        FuseRing::WipeAnswer();
    }
}

void Write(fuse_req_t request, fuse_ino_t, fuse_bufvec* data, off_t offset, fuse_file_info* file) {
    std::size_t written = 0;
    // data may describe memory or a descriptor; Write reports in written how many bytes went in.
    const int error = Fs(request).Write(Who(request), *file, *data, offset, written);
    if (error != 0) {
        fuse_reply_err(request, error);
    } else {
        fuse_reply_write(request, written);
    }
}

void Flush(fuse_req_t request, fuse_ino_t, fuse_file_info* file) {
    ReplyError(request, Fs(request).Flush(Who(request), *file));
}

void Release(fuse_req_t request, fuse_ino_t, fuse_file_info* file) {
    // A release has no failure to report: the handle is freed and 0 acknowledges it.
    Fs(request).Release(*file);
    ReplyError(request, 0);
}

void Fsync(fuse_req_t request, fuse_ino_t, int dataOnly, fuse_file_info* file) {
    ReplyError(request, Fs(request).Fsync(dataOnly != 0, *file));
}

void Fallocate(fuse_req_t request, fuse_ino_t, int mode, off_t offset, off_t length, fuse_file_info* file) {
    ReplyError(request, Fs(request).Fallocate(Who(request), *file, mode, offset, length));
}

void OpenDirectory(fuse_req_t request, fuse_ino_t ino, fuse_file_info* file) {
    const int error = Fs(request).OpenDirectory(ino, *file);
    if (error != 0) {
        fuse_reply_err(request, error);
    } else if (fuse_reply_open(request, file) == -ENOENT) {
        Fs(request).ReleaseDirectory(*file);
    }
}

void ReadDirectory(fuse_req_t request, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* file) {
    // size is the most the kernel accepts; ReadDirectory reports in length how much it filled, and
    // only that prefix is sent.
    const std::span<char> buffer = TextBuffer(size);
    std::size_t length = 0;
    const int error = buffer.empty() ? ENOMEM : Fs(request).ReadDirectory(request, *file, offset, buffer, length);
    ReplyBytes(request, error, buffer.first(length));
}

void ReleaseDirectory(fuse_req_t request, fuse_ino_t, fuse_file_info* file) {
    Fs(request).ReleaseDirectory(*file);
    ReplyError(request, 0);
}

void FsyncDirectory(fuse_req_t request, fuse_ino_t, int dataOnly, fuse_file_info* file) {
    ReplyError(request, Fs(request).FsyncDirectory(dataOnly != 0, *file));
}

void StatFs(fuse_req_t request, fuse_ino_t ino) {
    struct statvfs usage {};
    const int error = Fs(request).StatFs(ino, usage);
    if (error != 0) {
        fuse_reply_err(request, error);
    } else {
        fuse_reply_statfs(request, &usage);
    }
}

void SetXattr(fuse_req_t request, fuse_ino_t ino, const char* name, const char* value, std::size_t size, int flags) {
    // value is not NUL-terminated: size gives its length, so both go on together as one span.
    ReplyError(request, Fs(request).SetXattr(ino, name, {value, size}, flags));
}

void GetXattr(fuse_req_t request, fuse_ino_t ino, const char* name, std::size_t size) {
    // size 0 asks only for the value's length, so no buffer is taken; a nonzero size that cannot
    // be had gives ENOMEM.
    const std::span<char> buffer = size == 0 ? std::span<char>() : TextBuffer(size);
    std::size_t length = 0;
    const int error = size != 0 && buffer.empty() ? ENOMEM : Fs(request).GetXattr(ino, name, buffer, length);
    ReplyXattr(request, error, buffer, length);
}

void ListXattr(fuse_req_t request, fuse_ino_t ino, std::size_t size) {
    // As in GetXattr, size 0 asks only for the length the name list needs.
    const std::span<char> buffer = size == 0 ? std::span<char>() : TextBuffer(size);
    std::size_t length = 0;
    const int error = size != 0 && buffer.empty() ? ENOMEM : Fs(request).ListXattr(ino, buffer, length);
    ReplyXattr(request, error, buffer, length);
}

void RemoveXattr(fuse_req_t request, fuse_ino_t ino, const char* name) {
    ReplyError(request, Fs(request).RemoveXattr(ino, name));
}

fuse_lowlevel_ops MakeOperations() noexcept {
    // Every handler left unset stays null, and libfuse answers such requests with ENOSYS;
    // write_buf is set instead of write, so writes arrive as a buffer vector that may name a
    // descriptor.
    fuse_lowlevel_ops operations{};
    operations.init = Init;
    operations.lookup = Lookup;
    operations.forget = Forget;
    operations.forget_multi = ForgetMany;
    operations.getattr = GetAttr;
    operations.setattr = SetAttr;
    operations.readlink = ReadLink;
    operations.mknod = MakeNode;
    operations.mkdir = MakeDirectory;
    operations.unlink = Unlink;
    operations.rmdir = RemoveDirectory;
    operations.symlink = MakeSymlink;
    operations.rename = Rename;
    operations.link = Link;
    operations.open = Open;
    operations.create = Create;
    operations.read = Read;
    operations.write_buf = Write;
    operations.flush = Flush;
    operations.release = Release;
    operations.fsync = Fsync;
    operations.fallocate = Fallocate;
    operations.opendir = OpenDirectory;
    operations.readdir = ReadDirectory;
    operations.releasedir = ReleaseDirectory;
    operations.fsyncdir = FsyncDirectory;
    operations.statfs = StatFs;
    operations.setxattr = SetXattr;
    operations.getxattr = GetXattr;
    operations.listxattr = ListXattr;
    operations.removexattr = RemoveXattr;
    return operations;
}

}  // namespace

const fuse_lowlevel_ops& FileSystem::Operations() noexcept {
    // Built on the first call and shared by every call after; a function-local static is
    // initialized once even when threads race to it.
    static const fuse_lowlevel_ops operations = MakeOperations();
    return operations;
}

}  // namespace qbx::fuse
