#pragma once
// One open of a file (the kernel's file handle): the underlying descriptor and what was decided
// when it was opened.

#include "driver/fuse/FileNode.h"
#include "driver/fuse/OpenRegistry.h"
#include "driver/fuse/Requestor.h"
#include "platform/UniqueFd.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qbx::fuse {

// What a hook keeps for one open from the open to its release: owned by the engine's handle of
// that open, so it goes with the open and nothing else can be mistaken for it.
class OpenState {
public:
    virtual ~OpenState() = default;
};

class FileHandle : public RegisteredOpen {
public:
    // directAlign: the offset and length alignment of fd when it was opened with O_DIRECT, else 0.
    FileHandle(FileNode& node, platform::UniqueFd fd, int flags, std::uint32_t directAlign, bool directIo,
               const Requestor& opener, std::unique_ptr<OpenState> state) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() override;

    FileNode& Node() const noexcept { return node_; }
    // The open's access mode allows writing.
    bool MayWrite() const noexcept;
    int Fd() const noexcept { return fd_.Get(); }
    OpenState* State() const noexcept { return state_.get(); }
    // The kernel's page cache is bypassed for this open: every read and write reaches the engine.
    bool DirectIo() const noexcept { return use_ == NodeUse::Uncached; }
    // How the open is served; set once, before the kernel learns of the open.
    NodeUse Use() const noexcept { return use_; }
    void SetUse(NodeUse use) noexcept { use_ = use; }

    // Whether a request can go to the O_DIRECT descriptor as it is.
    bool DirectAligned(std::uint64_t offset, std::size_t length) const noexcept {
        return directAlign_ != 0 && offset % directAlign_ == 0 && length % directAlign_ == 0;
    }
    // The descriptor for requests that are not aligned for O_DIRECT: Fd() itself unless it is
    // O_DIRECT, else a second descriptor without O_DIRECT opened on first use. -1 and errno set
    // when it cannot be opened.
    int BufferedFd() noexcept;

    // Each close() of a descriptor of this open tells who closed it; the last one is the process
    // that closed the open (the kernel's release carries no process).
    void NoteCloser(const Requestor& closer) noexcept;
    Requestor LastCloser() const noexcept;

private:
    FileNode& node_;
    platform::UniqueFd fd_;
    int flags_;
    std::uint32_t directAlign_;
    NodeUse use_;
    std::atomic<int> bufferedFd_{-1};
    mutable std::mutex closerLock_;
    Requestor closer_;  // always named
    std::unique_ptr<OpenState> state_;
};

}  // namespace qbx::fuse
