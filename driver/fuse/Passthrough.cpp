/*
 * Keeps, per node, counts of opens served by the engine and by kernel passthrough, and the id of
 * the backing file registered on the FUSE device, all under one mutex. Take chooses how a new open
 * is served, waiting briefly for passthrough releases when passthrough is refused. Drop undoes one
 * Take given the same use and writes, and unregisters the backing file when the last passthrough
 * open goes. RecordAllowed and GiveSetIdBits wait on the condition that Drop signals.
 */
#include "driver/fuse/Passthrough.h"

#include "driver/fuse/FileNode.h"

#include <linux/ioctl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

namespace qbx::fuse {

namespace {

// From the kernel's FUSE protocol (7.40): registering and dropping a backing file on the device.
struct BackingMap {
    // fd is the backing file's descriptor; the ioctl returns the id the kernel gives it.
    std::int32_t fd;
    std::uint32_t flags;
    std::uint64_t padding;
};
// _IOW encodes the argument's size into the request, so BackingMap must match the kernel's layout
// field for field.
constexpr unsigned long BackingOpen = _IOW(229, 1, BackingMap);
constexpr unsigned long BackingClose = _IOW(229, 2, std::uint32_t);

}  // namespace

bool NodeBacking::Register(int deviceFd, int fd) noexcept {
    // Once registered, the id serves every later passthrough open until Drop clears it.
    if (backingId_ != 0) return true;
    // Refused where the daemon lacks CAP_SYS_ADMIN or the file lies on a stacked file system.
    const BackingMap map{fd, 0, 0};
    const int id = ::ioctl(deviceFd, BackingOpen, &map);
    // Only a positive id is kept; otherwise backingId_ stays 0 and a later Take tries again.
    if (id <= 0) return false;
    backingId_ = id;
    return true;
}

bool ClearedByWrites(unsigned mode) noexcept {
    // Setuid always counts, setgid only together with group execute: 04755 and 02750 are cleared
    // by writes, 02640 is not.
    return (mode & S_ISUID) != 0 || (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP);
}

int NodeBacking::Take(int deviceFd, int fd, const FileNode& node, PassthroughChoice choice, bool writes, NodeUse engine,
                      NodeUse& use, std::int32_t& backingId) noexcept {
    std::unique_lock guard(lock_);
    struct stat attributes {};
    // A writing open of a file whose mode cannot be read, or that carries such bits, is forced to
    // the engine.
    if (writes && (::fstat(fd, &attributes) != 0 || ClearedByWrites(attributes.st_mode)))
        choice = PassthroughChoice::Refused;
    if (choice == PassthroughChoice::Refused)
        released_.wait_for(guard, ReleaseGrace, [this] { return passthrough_ == 0; });
    // Passthrough opens already present take in any open; otherwise only a Wanted one gets
    // passthrough, so a Joined open of a file with none goes to the engine.
    const bool served = passthrough_ != 0 || (choice == PassthroughChoice::Wanted && engine_ == 0 && !node.Filtered() &&
                                              Register(deviceFd, fd));
    // A refused open beside passthrough opens that outlasted the wait fails rather than mixing the
    // two kinds.
    if (served && choice == PassthroughChoice::Refused) return ETXTBSY;
    if (served) {
        ++passthrough_;
        if (writes) ++writers_;
        backingId = backingId_;
        use = NodeUse::Passthrough;
    } else {
        ++engine_;
        // engine is the caller's choice for engine opens, Cached or Uncached.
        use = engine;
    }
    return 0;
}

void NodeBacking::Drop(int deviceFd, NodeUse use, bool writes) noexcept {
    std::lock_guard guard(lock_);
    if (use != NodeUse::Passthrough) {
        --engine_;
        return;
    }
    if (writes) --writers_;
    // Notified before the count falls, but waiters run only after the guard releases, so they see
    // the new counts.
    released_.notify_all();
    if (--passthrough_ != 0) return;
    // The kernel keeps the backing file for opens it has not let go of yet.
    const auto id = static_cast<std::uint32_t>(backingId_);
    (void)::ioctl(deviceFd, BackingClose, &id);
    // Cleared so that the next passthrough open registers the file again.
    backingId_ = 0;
}

bool NodeBacking::RecordAllowed() noexcept {
    std::unique_lock guard(lock_);
    // wait_for with a predicate returns whether it held at the end: false after ReleaseGrace with
    // passthrough opens left.
    return released_.wait_for(guard, ReleaseGrace, [this] { return passthrough_ == 0; });
}

}  // namespace qbx::fuse
