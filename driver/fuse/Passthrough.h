#pragma once
// FUSE passthrough (Linux 6.9 and later): the kernel serves reads, writes and mappings of an
// open straight from a backing file that the engine registered on the device, so that they never
// reach the engine. Only opens of files that carry no record may use it: the filter never sees
// their data. The kernel takes one backing file per file while passthrough opens of it exist,
// refuses a passthrough open while the file has opens through its page cache and the other way
// round, so each node counts its opens of both kinds and keeps the backing file's id.

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qbx::fuse {

class FileNode;

// How one open of a node is served.
enum class NodeUse : std::uint8_t {
    Uncached,     // every request reaches the engine (direct I/O)
    Cached,       // through the kernel's page cache, filled and written back by the engine
    Passthrough,  // by the kernel from the backing file
};

class NodeBacking {
public:
    // An open that may bypass the engine: Passthrough with the backing id in backingId, or
    // otherwise (the node has cached opens or a record, or no backing file could be registered)
    // the engine's path as fallback says. fd: a descriptor of the file, for registering.
    NodeUse Take(int deviceFd, int fd, const FileNode& node, NodeUse fallback, std::int32_t& backingId) noexcept;
    // An open that takes the engine's path.
    void TakeEngine(NodeUse use) noexcept;
    // The open's release.
    void Drop(int deviceFd, NodeUse use) noexcept;
    // Whether a record may be attached now: no open of the node bypasses the engine. The record
    // is set before this is asked, so a passthrough open that comes later sees it.
    bool RecordAllowed() noexcept;

private:
    std::mutex lock_;
    std::size_t cached_ = 0;
    std::size_t passthrough_ = 0;
    std::int32_t backingId_ = 0;
};

}  // namespace qbx::fuse
