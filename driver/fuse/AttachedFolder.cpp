#include "driver/fuse/AttachedFolder.h"

#include "driver/fuse/DeviceIo.h"
#include "driver/fuse/LastError.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace qbx::fuse {

namespace {

constexpr long FuseSuperMagic = 0x65735546;
// Wakes a serving loop that waits for its workers, once its session is told to exit.
constexpr int WakeSignal = SIGUSR1;
constexpr auto WakeInterval = std::chrono::milliseconds(20);

void InstallWakeHandler() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        ::sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the loop's wait must return
        ::sigaction(WakeSignal, &action, nullptr);
    });
}

// The device of what is mounted at path now, asked without a request to any FUSE daemon.
dev_t MountedDevice(const std::string& path) noexcept {
    struct statx about {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_TYPE, &about) != 0) return 0;
    return makedev(about.stx_dev_major, about.stx_dev_minor);
}

std::string Describe(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Cuts the connection of the FUSE mount on device at once through the kernel's FUSE control file
// system (mounted where missing, as the service manager does at boot). Closing the device cuts
// it only once the kernel has let go of the ring's commands, which it does in the background:
// until then a request would wait and fail otherwise than with ENOTCONN.
void AbortConnection(dev_t device) noexcept {
    constexpr char Controls[] = "/sys/fs/fuse/connections";
    char abort[96];
    std::snprintf(abort, sizeof abort, "%s/%u/abort", Controls, ::minor(device));
    platform::UniqueFd fd(::open(abort, O_WRONLY | O_CLOEXEC));
    if (!fd && errno == ENOENT && ::mount("fusectl", Controls, "fusectl", 0, nullptr) == 0)
        fd.Reset(::open(abort, O_WRONLY | O_CLOEXEC));
    if (fd) (void)::write(fd.Get(), "1", 1);
}

}  // namespace

AttachedFolder::AttachedFolder(std::string path, platform::UniqueFd root, const EngineOptions& options,
                               Hooks& hooks) noexcept
    : path_(std::move(path)), fileSystem_(std::move(root), options, hooks) {}

std::unique_ptr<AttachedFolder> AttachedFolder::Attach(const std::string& folder, const EngineOptions& options,
                                                       Hooks& hooks, std::string& error) {
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr) {
        error = errno == ENOTCONN ? folder + ": a dead FUSE mount covers the folder; unmount it first"
                                  : Describe(folder, errno);
        return nullptr;
    }
    platform::UniqueFd root(::open(resolved, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        error = Describe(resolved, errno);
        return nullptr;
    }
    struct statfs about {};
    if (::fstatfs(root.Get(), &about) != 0 || about.f_type == FuseSuperMagic) {
        error = std::string(resolved) +
                ": a FUSE mount covers the folder (attached already, or left by a daemon that died);"
                " unmount it first";
        return nullptr;
    }
    std::unique_ptr<AttachedFolder> attached(new AttachedFolder(resolved, std::move(root), options, hooks));
    if (!attached->Mount(error)) return nullptr;
    return attached;
}

bool AttachedFolder::Mount(std::string& error) noexcept {
    std::array<char*, 1> argv{const_cast<char*>("QBXFlt")};
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    session_ = fuse_session_new(&args, &FileSystem::Operations(), sizeof(fuse_lowlevel_ops), &fileSystem_);
    fuse_opt_free_args(&args);
    if (session_ == nullptr) {
        error = path_ + ": cannot create the FUSE session";
        return false;
    }
    fileSystem_.SetSession(session_);
    // Modes arrive with the caller's umask applied; the engine's own must not mask them again.
    ::umask(0);
    // The daemon mounts by itself, so that no helper is involved that could unmount the folder
    // when the daemon dies. The kernel checks each caller's permissions on the files' own modes
    // (default_permissions); other users may use the folder as before (allow_other).
    platform::UniqueFd device(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    char options[160];
    std::snprintf(options, sizeof options, "fd=%d,rootmode=%o,user_id=%u,group_id=%u,default_permissions,allow_other",
                  device.Get(), static_cast<unsigned>(S_IFDIR), ::geteuid(), ::getegid());
    if (!device || ::mount("QBXFlt", path_.c_str(), "fuse.qbxflt", MS_NOSUID | MS_NODEV, options) != 0) {
        error = Describe(path_ + ": cannot mount", errno);
        return false;
    }
    if (fuse_session_custom_io(session_, &DeviceIo(), device.Get()) != 0) {
        ::umount2(path_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        error = path_ + ": cannot serve the mount";
        return false;
    }
    device.Release();  // the session's now
    mountDevice_ = MountedDevice(path_);
    InstallWakeHandler();
    loop_ = std::thread([this] { Serve(); });
    return true;
}

void AttachedFolder::Serve() noexcept {
    fuse_loop_config* config = fuse_loop_cfg_create();
    if (config != nullptr) {
        fuse_loop_cfg_set_max_threads(config, fileSystem_.Options().maxThreads);
        fuse_loop_cfg_set_clone_fd(config, fileSystem_.Options().cloneFd ? 1 : 0);
        fuse_session_loop_mt(session_, config);
        fuse_loop_cfg_destroy(config);
    }
    std::lock_guard guard(lock_);
    served_ = true;
    servedChanged_.notify_all();
}

bool AttachedFolder::WaitServed(std::chrono::milliseconds grace) noexcept {
    std::unique_lock guard(lock_);
    return servedChanged_.wait_for(guard, grace, [this] { return served_; });
}

void AttachedFolder::CutOff() noexcept {
    fuse_session_exit(session_);
    while (!WaitServed(WakeInterval)) ::pthread_kill(loop_.native_handle(), WakeSignal);
}

bool AttachedFolder::Detach(std::chrono::milliseconds grace) noexcept {
    if (detached_ || !loop_.joinable()) return true;
    detached_ = true;
    // Only our own mount: something mounted over it since is not ours to remove.
    if (MountedDevice(path_) == mountDevice_) ::umount2(path_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    const bool drained = WaitServed(grace);
    if (!drained) CutOff();
    loop_.join();
    // The ring's commands hold the device open: without their end the connection would outlive
    // its closing below. Its threads may still serve requests until then.
    const bool ringRan = fileSystem_.Ring().Stop();
    if (ringRan && !drained) AbortConnection(mountDevice_);
    fileSystem_.ReleaseAbandoned();
    // Closing the device ends the connection: whatever is still open now fails.
    fuse_session_destroy(session_);
    session_ = nullptr;
    fileSystem_.SetSession(nullptr);
    return drained;
}

AttachedFolder::~AttachedFolder() {
    Detach(std::chrono::seconds(5));
    if (session_ != nullptr) fuse_session_destroy(session_);  // never mounted
}

}  // namespace qbx::fuse
