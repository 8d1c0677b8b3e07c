#pragma once
// The process behind one request as the kernel reports it: the requesting thread's id and its
// file-system user and group. The image name is looked up once, the first time it is asked for.
//
// Reading /proc/PID/exe waits for PID's exec lock. A process in the middle of exec holds that lock
// while it closes its close-on-exec descriptors, and such a close waits for the engine's answer:
// a close must never look at the closing process's executable.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace qbx::fuse {

inline constexpr std::size_t ImageNameChars = 15;
using ImageNameBuffer = std::array<char, ImageNameChars + 1>;

// The file name of a process's or thread's executable (/proc/PID/exe, else /proc/PID/comm), cut
// to 15 characters and NUL-terminated in buffer; empty when the process is gone.
std::string_view ProcessImageName(pid_t pid, ImageNameBuffer& buffer) noexcept;
// The command name of a thread (/proc/TID/comm), cut the same way; reading it takes no lock of
// that process. Empty when the thread is gone.
std::string_view ThreadCommandName(pid_t tid, ImageNameBuffer& buffer) noexcept;

class Requestor {
public:
    Requestor(pid_t pid, uid_t uid, gid_t gid) noexcept : pid_(pid), uid_(uid), gid_(gid) {}

    pid_t Pid() const noexcept { return pid_; }
    uid_t Uid() const noexcept { return uid_; }
    gid_t Gid() const noexcept { return gid_; }
    std::string_view ImageName() const noexcept;
    // Whether the name was given rather than looked up.
    bool Named() const noexcept { return given_; }
    // The same requester under a name known without looking at its executable.
    Requestor NamedAs(std::string_view name) const noexcept;

private:
    pid_t pid_;
    uid_t uid_;
    gid_t gid_;
    mutable bool named_ = false;
    bool given_ = false;
    mutable ImageNameBuffer name_{};
    mutable std::size_t nameLength_ = 0;
};

}  // namespace qbx::fuse
