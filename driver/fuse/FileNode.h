#pragma once
// One file, folder or link of the underlying file system as the kernel knows it: held by an
// O_PATH descriptor from the kernel's first lookup until it forgets the last one.

#include "driver/fuse/Passthrough.h"
#include "platform/UniqueFd.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace qbx::fuse {

class FileSystem;

class FileNode {
public:
    FileNode(FileSystem& fileSystem, platform::UniqueFd pathFd, dev_t device, ino_t inode) noexcept
        : fileSystem_(fileSystem), pathFd_(std::move(pathFd)), device_(device), inode_(inode) {}
    FileNode(const FileNode&) = delete;
    FileNode& operator=(const FileNode&) = delete;

    // O_PATH descriptor of the underlying file; "/proc/self/fd/N" reopens it.
    int PathFd() const noexcept { return pathFd_.Get(); }
    dev_t Device() const noexcept { return device_; }
    ino_t Inode() const noexcept { return inode_; }
    // The file's full path, the same through the mount as underneath; empty when it is gone.
    std::string Path() const;

    // Reads and writes of a filtered file pass through the hooks; the others take the engine's
    // own path and never reach them.
    bool Filtered() const noexcept { return filtered_.load(std::memory_order_acquire); }
    void SetFiltered(bool filtered) noexcept { filtered_.store(filtered, std::memory_order_release); }

    // The kernel asks before every write whether the file carries file capabilities, which a
    // write must remove; the answer "none" is kept until the attribute is set through the mount.
    bool KnownWithoutCapability() const noexcept { return withoutCapability_.load(std::memory_order_acquire); }
    void SetKnownWithoutCapability(bool known) noexcept { withoutCapability_.store(known, std::memory_order_release); }

    // Drops the kernel's cached pages and attributes of the file: 0 or an errno. The kernel may
    // wait for reads of the same file in flight, so never call it from a read or write hook.
    int InvalidateCache() const noexcept;

    // How the node's opens use passthrough.
    NodeBacking& Backing() noexcept { return backing_; }

private:
    friend class NodeTable;

    FileSystem& fileSystem_;
    platform::UniqueFd pathFd_;
    dev_t device_;
    ino_t inode_;
    std::atomic<bool> filtered_{false};
    std::atomic<bool> withoutCapability_{false};
    NodeBacking backing_;
    std::uint64_t lookups_ = 0;  // the kernel's lookups; guarded by the NodeTable's lock
};

}  // namespace qbx::fuse
