// The smallest pass-through FUSE file system that fio can run on: the reference that the
// filter host's engine is measured against. Mounted over its folder like the engine, it serves
// the files underneath through the folder's descriptor, with one worker pool, one buffer per
// thread and no hooks, caches or bookkeeping beyond what the kernel needs.
//   qbx_bench_minimal_passthrough [--xattr] [--ring[=THREADS]] FOLDER  (stops on SIGTERM or SIGINT)
// With --xattr it answers extended-attribute reads from the files underneath, as a pass-through
// that keeps extended attributes must; the kernel then asks for security.capability before every
// write, which it stops doing once a file system answers that it has none.
// With --ring it asks the kernel at INIT to deliver requests through io_uring (FuseRing.h) where
// the kernel offers it, served by THREADS threads per CPU (default 1), and stays on /dev/fuse
// where it does not. When it stops it prints how
// many requests each path delivered ("served: N classic, M ring").

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include "driver/fuse/FuseRing.h"
#include "driver/fuse/InitMessage.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace {

struct Inode {
    int fd;
    std::uint64_t lookups;
};

// The inodes the kernel still holds: it sends no forget for them at unmount, so they are let go
// when the file system ends.
std::mutex liveLock;
std::unordered_set<Inode*> live;

Inode* NewInode(int fd) {
    auto* inode = new Inode{fd, 1};
    std::lock_guard guard(liveLock);
    live.insert(inode);
    return inode;
}

void DeleteInode(Inode* inode) {
    {
        std::lock_guard guard(liveLock);
        live.erase(inode);
    }
    close(inode->fd);
    delete inode;
}

void DeleteLiveInodes() {
    std::lock_guard guard(liveLock);
    for (Inode* inode : live) {
        close(inode->fd);
        delete inode;
    }
    live.clear();
}

int rootFd = -1;
constexpr double Timeout = 1.0;

int FdOf(fuse_ino_t ino) { return ino == FUSE_ROOT_ID ? rootFd : reinterpret_cast<Inode*>(ino)->fd; }

void ProcPath(int fd, char (&path)[32]) { std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }

// Serving a ring entry, the entry's own payload: a read lands where the reply goes, and a
// write's data is already there, page-aligned.
char* Buffer(std::size_t size) {
    if (char* payload = qbx::fuse::FuseRing::Payload(size)) return payload;
    thread_local std::unique_ptr<char, decltype(&std::free)> buffer(
        static_cast<char*>(std::aligned_alloc(4096, (1 << 20) + 4096)), &std::free);
    return size <= (1 << 20) + 4096 ? buffer.get() : nullptr;
}

int Entry(int fd, fuse_entry_param& entry) {
    entry = fuse_entry_param{};
    if (fd < 0) return errno;
    if (fstatat(fd, "", &entry.attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
        close(fd);
        return errno;
    }
    entry.ino = reinterpret_cast<fuse_ino_t>(NewInode(fd));
    entry.attr_timeout = entry.entry_timeout = Timeout;
    return 0;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    fuse_entry_param entry;
    const int error = Entry(openat(FdOf(parent), name, O_PATH | O_NOFOLLOW | O_CLOEXEC), entry);
    if (error != 0) {
        fuse_reply_err(req, error);
    } else {
        fuse_reply_entry(req, &entry);
    }
}

void Forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t lookups) {
    auto* inode = reinterpret_cast<Inode*>(ino);
    if (ino != FUSE_ROOT_ID && (inode->lookups -= lookups) == 0) DeleteInode(inode);
    fuse_reply_none(req);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    struct stat st;
    if (fstatat(FdOf(ino), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
        fuse_reply_err(req, errno);
    } else {
        fuse_reply_attr(req, &st, Timeout);
    }
}

void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
    char path[32];
    ProcPath(FdOf(ino), path);
    if ((toSet & FUSE_SET_ATTR_SIZE) != 0 &&
        (fi != nullptr ? ftruncate(static_cast<int>(fi->fh), attr->st_size) : truncate(path, attr->st_size)) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    GetAttr(req, ino, fi);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    char path[32];
    ProcPath(FdOf(ino), path);
    const int fd = open(path, (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    fi->fh = static_cast<std::uint64_t>(fd);
    fuse_reply_open(req, fi);
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    const int fd = openat(FdOf(parent), name, (fi->flags | O_CREAT) & ~O_NOFOLLOW, mode);
    if (fd < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    fuse_entry_param entry;
    const int error = Entry(openat(FdOf(parent), name, O_PATH | O_NOFOLLOW | O_CLOEXEC), entry);
    if (error != 0) {
        close(fd);
        fuse_reply_err(req, error);
        return;
    }
    fi->fh = static_cast<std::uint64_t>(fd);
    fuse_reply_create(req, &entry, fi);
}

void Read(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
    char* buffer = Buffer(size);
    const ssize_t got = buffer != nullptr ? pread(static_cast<int>(fi->fh), buffer, size, offset) : -1;
    if (got < 0) {
        fuse_reply_err(req, buffer != nullptr ? errno : ENOMEM);
    } else {
        fuse_reply_buf(req, buffer, static_cast<std::size_t>(got));
    }
}

void Write(fuse_req_t req, fuse_ino_t, const char* data, std::size_t size, off_t offset, fuse_file_info* fi) {
    // O_DIRECT needs aligned memory; the request's never is.
    char* buffer = Buffer(size);
    if (buffer == nullptr) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    if (buffer != data) std::memcpy(buffer, data, size);
    const ssize_t written = pwrite(static_cast<int>(fi->fh), buffer, size, offset);
    if (written < 0) {
        fuse_reply_err(req, errno);
    } else {
        fuse_reply_write(req, static_cast<std::size_t>(written));
    }
}

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    close(static_cast<int>(fi->fh));
    fuse_reply_err(req, 0);
}

void Fsync(fuse_req_t req, fuse_ino_t, int dataOnly, fuse_file_info* fi) {
    const int fd = static_cast<int>(fi->fh);
    fuse_reply_err(req, (dataOnly != 0 ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : errno);
}

void GetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    char path[32];
    ProcPath(FdOf(ino), path);
    char* buffer = Buffer(size);
    if (buffer == nullptr) {
        fuse_reply_err(req, ERANGE);
        return;
    }
    const ssize_t length = getxattr(path, name, size == 0 ? nullptr : buffer, size);
    if (length < 0) {
        fuse_reply_err(req, errno);
    } else if (size == 0) {
        fuse_reply_xattr(req, static_cast<size_t>(length));
    } else {
        fuse_reply_buf(req, buffer, static_cast<size_t>(length));
    }
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    fuse_reply_err(req, unlinkat(FdOf(parent), name, 0) == 0 ? 0 : errno);
}

void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    DIR* dir = fdopendir(openat(FdOf(ino), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir == nullptr) {
        fuse_reply_err(req, errno);
        return;
    }
    fi->fh = reinterpret_cast<std::uint64_t>(dir);
    fuse_reply_open(req, fi);
}

void ReadDir(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
    DIR* dir = reinterpret_cast<DIR*>(fi->fh);
    char* buffer = Buffer(size);
    std::size_t used = 0;
    seekdir(dir, offset);
    while (dirent* entry = readdir(dir)) {
        struct stat st {};
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(entry->d_type) << 12;
        const std::size_t needed = fuse_add_direntry(req, buffer + used, size - used, entry->d_name, &st, entry->d_off);
        if (needed > size - used) break;
        used += needed;
    }
    fuse_reply_buf(req, buffer, used);
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    closedir(reinterpret_cast<DIR*>(fi->fh));
    fuse_reply_err(req, 0);
}

fuse_session* session = nullptr;

namespace init = qbx::fuse::init;
unsigned ringThreads = 0;  // per CPU; none: no ring
std::atomic<bool> ringOffered{false};
std::atomic<bool> initAnswered{false};
qbx::fuse::FuseRing ring;
std::atomic<std::uint64_t> classicServed{0};

ssize_t DeviceRead(int fd, void* buffer, std::size_t length, void*) {
    const ssize_t got = ::read(fd, buffer, length);
    if (got <= 0) return got;
    classicServed.fetch_add(1, std::memory_order_relaxed);
    if (!initAnswered && init::Offers(buffer, static_cast<std::size_t>(got), init::OverIoUring)) ringOffered = true;
    return got;
}

ssize_t DeviceWrite(int fd, iovec* iov, int count, void*) {
    if (qbx::fuse::FuseRing::Answer(iov, count)) {
        std::size_t total = 0;
        for (int i = 0; i < count; ++i) total += iov[i].iov_len;
        return static_cast<ssize_t>(total);
    }
    // Nothing is answered on a connection before its INIT.
    const bool startRing =
        !initAnswered.exchange(true) && ringOffered && ring.AskInInitAnswer(fd, iov, count, ringThreads);
    const ssize_t written = ::writev(fd, iov, count);
    // The kernel takes ring registrations only after the INIT answer.
    if (startRing && written >= 0) ring.Start(session);
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    bool xattr = false;
    int arg = 1;
    for (; arg < argc - 1; ++arg) {
        if (std::strcmp(argv[arg], "--xattr") == 0) {
            xattr = true;
        } else if (std::strcmp(argv[arg], "--ring") == 0) {
            ringThreads = 1;
        } else if (std::strncmp(argv[arg], "--ring=", 7) == 0 && std::atoi(argv[arg] + 7) > 0) {
            ringThreads = static_cast<unsigned>(std::min(std::atoi(argv[arg] + 7), 64));
        } else {
            break;
        }
    }
    if (arg != argc - 1) {
        std::fprintf(stderr, "usage: %s [--xattr] [--ring[=THREADS]] FOLDER\n", argv[0]);
        return 2;
    }
    const char* folder = argv[argc - 1];
    rootFd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        std::perror(folder);
        return 1;
    }
    umask(0);
    fuse_lowlevel_ops ops{};
    ops.lookup = Lookup;
    ops.forget = Forget;
    ops.getattr = GetAttr;
    ops.setattr = SetAttr;
    ops.open = Open;
    ops.create = Create;
    ops.read = Read;
    ops.write = Write;
    ops.release = Release;
    ops.fsync = Fsync;
    ops.unlink = Unlink;
    ops.opendir = OpenDir;
    ops.readdir = ReadDir;
    ops.releasedir = ReleaseDir;
    if (xattr) ops.getxattr = GetXattr;
    char program[] = "minimal";
    char dashO[] = "-o";
    char options[] = "allow_other,default_permissions,fsname=minimal";
    char* args[] = {program, dashO, options};
    fuse_args fargs = FUSE_ARGS_INIT(3, args);
    session = fuse_session_new(&fargs, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&fargs);
    if (session == nullptr || fuse_set_signal_handlers(session) != 0 || fuse_session_mount(session, folder) != 0) {
        return 1;
    }
    static const fuse_custom_io io = {DeviceWrite, DeviceRead, nullptr, nullptr};
    if (fuse_session_custom_io(session, &io, fuse_session_fd(session)) != 0) return 1;
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 16);
    const int result = fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    fuse_session_unmount(session);
    ring.Stop();
    std::fprintf(stderr, "served: %llu classic, %llu ring\n", static_cast<unsigned long long>(classicServed.load()),
                 static_cast<unsigned long long>(ring.Served()));
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    DeleteLiveInodes();
    return result == 0 ? 0 : 1;
}
