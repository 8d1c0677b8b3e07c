#pragma once
// FUSE passthrough (Linux 6.9 and later): the kernel serves reads, writes and mappings of an
// open straight from a backing file that the engine registered on the device, so that they never
// reach the engine. Only opens of files that carry no record may use it: the filter never sees
// their data. The kernel takes one backing file per file while passthrough opens of it exist,
// and fails an open (EIO) that would mix them with the engine's opens of the file, so each node
// counts its opens of both kinds and keeps the backing file's id: a file open through the engine
// gets no passthrough opens, and while it has passthrough opens, every open of it is one.
//
// A write the kernel serves from the file itself is made with the engine's rights, which keep
// set-ID bits that the engine clears after anybody else's write (SetIdBits.h): a file with
// them is written only through the engine, and gets none while passthrough opens may write it.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qbx::fuse {

class FileNode;

// What the hooks let the kernel do with an open.
enum class PassthroughChoice : std::uint8_t {
    Refused,  // its requests must reach the hooks: the open fails while the file has passthrough opens
    Joined,   // served by the kernel only where the file has passthrough opens already
    Wanted,   // served by the kernel wherever it can be
};

// Whether mode carries set-ID bits that a write by somebody else clears.
bool ClearedByWrites(unsigned mode) noexcept;

// How one open of a node is served.
enum class NodeUse : std::uint8_t {
    Uncached,     // every request reaches the engine (direct I/O)
    Cached,       // through the kernel's page cache, filled and written back by the engine
    Passthrough,  // by the kernel from the backing file
};

class NodeBacking {
public:
    // How a new open of the node is served, in use: Passthrough (with the backing id in
    // backingId) beside passthrough opens, or where it is wanted and the node has no record and
    // no open through the engine and the backing file could be registered; else engine. 0, or
    // ETXTBSY for an open refused passthrough while the node has passthrough opens. fd: a
    // descriptor of the file, for registering.
    // writes: the open may write (then fd's file must have no set-ID bits).
    int Take(int deviceFd, int fd, const FileNode& node, PassthroughChoice choice, bool writes, NodeUse engine,
             NodeUse& use, std::int32_t& backingId) noexcept;
    // Runs change (giving set-ID bits) unless passthrough opens may write the file: ETXTBSY then.
    template <class Change>
    int GiveSetIdBits(Change change) noexcept {
        std::unique_lock guard(lock_);
        released_.wait_for(guard, ReleaseGrace, [this] { return writers_ == 0; });
        return writers_ != 0 ? ETXTBSY : change();
    }
    // The open's release.
    void Drop(int deviceFd, NodeUse use, bool writes) noexcept;
    // Whether a record may be attached now: no open of the node bypasses the engine. The record
    // is set before this is asked, so a passthrough open that comes later sees it.
    bool RecordAllowed() noexcept;

private:
    // The kernel sends an open's release in the background after its last close, so a caller
    // that has just closed its passthrough opens may still find them counted: what they stand in
    // the way of waits this long for their releases before it is refused.
    static constexpr std::chrono::milliseconds ReleaseGrace{250};

    // Registers the backing file unless it is already; caller holds lock_.
    bool Register(int deviceFd, int fd) noexcept;

    std::mutex lock_;
    std::condition_variable released_;  // passthrough opens were dropped
    std::size_t engine_ = 0;
    std::size_t passthrough_ = 0;
    std::size_t writers_ = 0;  // passthrough opens that may write
    std::int32_t backingId_ = 0;
};

}  // namespace qbx::fuse
