#include "driver/fuse/FileHandle.h"

#include "driver/fuse/ProcPath.h"

#include <fcntl.h>
#include <unistd.h>

namespace qbx::fuse {

FileHandle::FileHandle(FileNode& node, platform::UniqueFd fd, int flags, std::uint32_t directAlign, bool directIo,
                       const Requestor& opener, std::unique_ptr<OpenState> state) noexcept
    : node_(node),
      fd_(std::move(fd)),
      flags_(flags),
      directAlign_(directAlign),
      use_(directIo ? NodeUse::Uncached : NodeUse::Cached),
      closer_(opener.NamedAs(opener.ImageName())),
      state_(std::move(state)) {}

bool FileHandle::MayWrite() const noexcept { return (flags_ & O_ACCMODE) != O_RDONLY; }

FileHandle::~FileHandle() {
    const int buffered = bufferedFd_.load(std::memory_order_acquire);
    if (buffered >= 0) ::close(buffered);
}

int FileHandle::BufferedFd() noexcept {
    if (directAlign_ == 0) return fd_.Get();
    int buffered = bufferedFd_.load(std::memory_order_acquire);
    if (buffered >= 0) return buffered;
    // Same access and write-through flags; never truncates again.
    const int flags = (flags_ & (O_ACCMODE | O_APPEND | O_DSYNC | O_SYNC | O_NOATIME)) | O_CLOEXEC;
    const int opened = ::open(ProcPath(fd_.Get()).c_str(), flags);
    if (opened < 0) return -1;
    if (bufferedFd_.compare_exchange_strong(buffered, opened, std::memory_order_acq_rel)) return opened;
    ::close(opened);  // another thread was first
    return buffered;
}

void FileHandle::NoteCloser(const Requestor& closer) noexcept {
    // The name is taken now, while the closing process waits in close(): by the release it may
    // have exited. It may also be in the middle of exec, so its executable is not looked at: the
    // process that opened or last closed this open keeps the name it had, any other (a child that
    // inherited the descriptor) is known by its command name.
    const std::lock_guard lock(closerLock_);
    if (closer.Pid() == closer_.Pid()) {
        closer_ = closer.NamedAs(closer_.ImageName());
        return;
    }
    ImageNameBuffer name;
    closer_ = closer.NamedAs(ThreadCommandName(closer.Pid(), name));
}

Requestor FileHandle::LastCloser() const noexcept {
    const std::lock_guard lock(closerLock_);
    return closer_;
}

}  // namespace qbx::fuse
