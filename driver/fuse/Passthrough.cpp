#include "driver/fuse/Passthrough.h"

#include "driver/fuse/FileNode.h"

#include <linux/ioctl.h>
#include <sys/ioctl.h>

namespace qbx::fuse {

namespace {

// From the kernel's FUSE protocol (7.40): registering and dropping a backing file on the device.
struct BackingMap {
    std::int32_t fd;
    std::uint32_t flags;
    std::uint64_t padding;
};
constexpr unsigned long BackingOpen = _IOW(229, 1, BackingMap);
constexpr unsigned long BackingClose = _IOW(229, 2, std::uint32_t);

}  // namespace

NodeUse NodeBacking::Take(int deviceFd, int fd, const FileNode& node, NodeUse fallback,
                          std::int32_t& backingId) noexcept {
    std::lock_guard guard(lock_);
    const auto engine = [this, fallback] {
        if (fallback == NodeUse::Cached) ++cached_;
        return fallback;
    };
    if (cached_ != 0 || node.Filtered()) return engine();
    if (backingId_ == 0) {
        // Refused where the daemon lacks CAP_SYS_ADMIN or the file lies on a stacked file system.
        const BackingMap map{fd, 0, 0};
        const int id = ::ioctl(deviceFd, BackingOpen, &map);
        if (id <= 0) return engine();
        backingId_ = id;
    }
    ++passthrough_;
    backingId = backingId_;
    return NodeUse::Passthrough;
}

void NodeBacking::TakeEngine(NodeUse use) noexcept {
    if (use != NodeUse::Cached) return;
    std::lock_guard guard(lock_);
    ++cached_;
}

void NodeBacking::Drop(int deviceFd, NodeUse use) noexcept {
    if (use == NodeUse::Uncached) return;
    std::lock_guard guard(lock_);
    if (use == NodeUse::Cached) {
        --cached_;
        return;
    }
    if (--passthrough_ != 0) return;
    // The kernel keeps the backing file for opens it has not let go of yet.
    const auto id = static_cast<std::uint32_t>(backingId_);
    (void)::ioctl(deviceFd, BackingClose, &id);
    backingId_ = 0;
}

bool NodeBacking::RecordAllowed() noexcept {
    std::lock_guard guard(lock_);
    return passthrough_ == 0;
}

}  // namespace qbx::fuse
