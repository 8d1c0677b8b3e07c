#pragma once
// The pass-through file system of one attached folder: every request is served on the
// underlying files, reached through the folder's descriptor taken before the mount. Each
// operation returns 0 or an errno; Operations.cpp adapts them to the kernel's requests and
// answers each request in one place.

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include "driver/fuse/EngineOptions.h"
#include "driver/fuse/FileHandle.h"
#include "driver/fuse/FileNode.h"
#include "driver/fuse/FuseRing.h"
#include "driver/fuse/Hooks.h"
#include "driver/fuse/NodeTable.h"
#include "driver/fuse/OpenRegistry.h"
#include "driver/fuse/Requestor.h"
#include "platform/UniqueFd.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qbx::fuse {

// What a read answers: bytes in memory, or a range of a descriptor that the kernel's reply is
// spliced from.
struct ReadReply {
    std::span<const std::uint8_t> data;
    // Memory that held bytes a filter transformed, cleared once the reply is sent.
    std::span<std::uint8_t> wipe;
    int spliceFd = -1;
    std::uint64_t spliceOffset = 0;
    std::size_t spliceLength = 0;
};

class FileSystem {
public:
    // root: the folder's descriptor (O_PATH), taken before the mount.
    FileSystem(platform::UniqueFd root, const EngineOptions& options, Hooks& hooks) noexcept;
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    static const fuse_lowlevel_ops& Operations() noexcept;
    const EngineOptions& Options() const noexcept { return options_; }
    void SetSession(fuse_session* session) noexcept { session_ = session; }
    int Invalidate(const FileNode& node) noexcept;
    // The kernel's cached attributes of node are stale: it asks again at the next look.
    void InvalidateAttributes(const FileNode& node) noexcept;
    // Nodes the kernel holds besides the root, and opens not yet released.
    std::size_t NodeCount() const noexcept { return nodes_.Size(); }
    std::size_t OpenCount() const noexcept { return opens_.Count(); }

    void Init(fuse_conn_info& connection) noexcept;
    bool Initialised() const noexcept { return initialised_.load(std::memory_order_relaxed); }
    // The kernel's INIT offers passthrough (read before Init runs).
    void OfferPassthrough() noexcept { passthroughOffered_.store(true, std::memory_order_relaxed); }
    // Opens the hooks let bypass the engine are served by the kernel from the files.
    bool PassthroughOn() const noexcept { return passthroughOn_.load(std::memory_order_acquire); }
    // The kernel's INIT offers to deliver requests through io_uring (read before Init runs).
    void OfferRing() noexcept { ringOffered_.store(true, std::memory_order_relaxed); }
    bool RingOffered() const noexcept { return ringOffered_.load(std::memory_order_relaxed); }
    // Serves requests besides the session's loop where the INIT answer asked for it; stopped
    // before the device is closed.
    FuseRing& Ring() noexcept { return ring_; }
    fuse_session* Session() const noexcept { return session_; }
    // True once, for the answer to the INIT that Init prepared.
    bool TakeInitReply() noexcept {
        // Every reply asks; a plain load keeps the others from writing the shared flag.
        return initReply_.load(std::memory_order_acquire) && initReply_.exchange(false, std::memory_order_acq_rel);
    }
    int Lookup(fuse_ino_t parent, const char* name, fuse_entry_param& entry) noexcept;
    void Forget(fuse_ino_t ino, std::uint64_t lookups) noexcept;
    int GetAttr(fuse_ino_t ino, struct stat& attributes) noexcept;
    int SetAttr(const Requestor& who, fuse_ino_t ino, const struct stat& wanted, int toSet, fuse_file_info* file,
                struct stat& attributes) noexcept;
    int ReadLink(fuse_ino_t ino, std::span<char> target) noexcept;
    int StatFs(fuse_ino_t ino, struct statvfs& usage) noexcept;

    int MakeNode(const Requestor& who, fuse_ino_t parent, const char* name, mode_t mode, dev_t device,
                 fuse_entry_param& entry) noexcept;
    int MakeDirectory(const Requestor& who, fuse_ino_t parent, const char* name, mode_t mode,
                      fuse_entry_param& entry) noexcept;
    int MakeSymlink(const Requestor& who, const char* target, fuse_ino_t parent, const char* name,
                    fuse_entry_param& entry) noexcept;
    int Link(fuse_ino_t ino, fuse_ino_t parent, const char* name, fuse_entry_param& entry) noexcept;
    int Unlink(fuse_ino_t parent, const char* name) noexcept;
    int RemoveDirectory(fuse_ino_t parent, const char* name) noexcept;
    int Rename(fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName, unsigned flags) noexcept;

    int Open(const Requestor& who, fuse_ino_t ino, fuse_file_info& file) noexcept;
    int Create(const Requestor& who, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info& file,
               fuse_entry_param& entry) noexcept;
    int Flush(const Requestor& who, fuse_file_info& file) noexcept;
    void Release(fuse_file_info& file) noexcept;
    // Once no request runs any more: the opens whose release never came (the connection was cut
    // while they were open) are cleaned up as released, so that the hooks let go of them while
    // their nodes are still there.
    void ReleaseAbandoned() noexcept;
    int Fsync(bool dataOnly, fuse_file_info& file) noexcept;
    int Read(const Requestor& who, fuse_file_info& file, std::size_t length, off_t offset, ReadReply& reply) noexcept;
    int Write(const Requestor& who, fuse_file_info& file, fuse_bufvec& data, off_t offset,
              std::size_t& written) noexcept;
    int Fallocate(const Requestor& who, fuse_file_info& file, int mode, off_t offset, off_t length) noexcept;

    int OpenDirectory(fuse_ino_t ino, fuse_file_info& file) noexcept;
    // Fills buffer with entries from offset on; length is what was filled.
    int ReadDirectory(fuse_req_t request, fuse_file_info& file, off_t offset, std::span<char> buffer,
                      std::size_t& length) noexcept;
    void ReleaseDirectory(fuse_file_info& file) noexcept;
    int FsyncDirectory(bool dataOnly, fuse_file_info& file) noexcept;

    int SetXattr(fuse_ino_t ino, const char* name, std::span<const char> value, int flags) noexcept;
    // With an empty buffer, length is the size the value needs.
    int GetXattr(fuse_ino_t ino, const char* name, std::span<char> buffer, std::size_t& length) noexcept;
    int ListXattr(fuse_ino_t ino, std::span<char> buffer, std::size_t& length) noexcept;
    int RemoveXattr(fuse_ino_t ino, const char* name) noexcept;

private:
    void ReleaseHandle(FileHandle& handle) noexcept;
    // The hooks' cleanup of an open, and its end.
    void CloseHandle(FileHandle& handle) noexcept;
    // Decides how the kernel serves a new open and notes it with the node: 0 or an errno.
    int ChooseUse(OpenOp& op, FileHandle& handle, fuse_file_info& file) noexcept;
    friend class OpenOp;
    friend class ReadOp;
    friend class WriteOp;

    FileSystem(platform::UniqueFd&& root, const struct stat& rootStat, const EngineOptions& options,
               Hooks& hooks) noexcept;

    FileNode& Node(fuse_ino_t ino) noexcept;
    fuse_ino_t NodeId(const FileNode& node) const noexcept;
    static FileHandle& Handle(const fuse_file_info& file) noexcept;
    // The entry of the file that pathFd refers to, counting one kernel lookup.
    int Remember(platform::UniqueFd pathFd, fuse_entry_param& entry) noexcept;
    int LookupAfterCreate(FileNode& parent, const char* name, fuse_entry_param& entry) noexcept;
    int FinishOpen(OpenOp& op, fuse_file_info& file) noexcept;

    int PerformOpen(OpenOp& op) noexcept;
    int PerformRead(ReadOp& op, std::size_t length) noexcept;
    int PerformWrite(WriteOp& op, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                     std::size_t& done) noexcept;
    int ReadFiltered(const Requestor& who, FileHandle& handle, std::size_t length, off_t offset, bool cached,
                     ReadReply& reply) noexcept;
    int WriteData(const Requestor& who, FileHandle& handle, fuse_bufvec& data, off_t offset, bool cached,
                  std::size_t& written) noexcept;
    int WriteFiltered(const Requestor& who, FileHandle& handle, fuse_bufvec& data, off_t offset, bool cached,
                      std::size_t& written) noexcept;

    const EngineOptions options_;
    Hooks& hooks_;
    FileNode root_;
    NodeTable nodes_;
    OpenRegistry opens_;               // after nodes_: a handle left open refers to its node
    fuse_session* session_ = nullptr;  // set once before the first request
    std::atomic<bool> initReply_{false};
    std::atomic<bool> initialised_{false};
    std::atomic<bool> passthroughOffered_{false};
    std::atomic<bool> passthroughOn_{false};
    std::atomic<bool> ringOffered_{false};
    FuseRing ring_;  // last: its threads serve requests on everything above
};

}  // namespace qbx::fuse
