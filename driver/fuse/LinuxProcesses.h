#pragma once
// Processes as the filter sees them on Linux: one object per process (thread group) and image
// name, whose bytes hold the image name at a fixed place, as a process object of the system
// does. The filter finds that place in the object of the process it is loaded from, "System".

#include "driver/flt/Objects.h"
#include "driver/fuse/Requestor.h"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbx::fuse {

inline constexpr std::size_t ProcessObjectBytes = 32;
inline constexpr std::size_t ImageNameInObject = 8;

struct LinuxProcess final : flt::Process {
    LinuxProcess(pid_t pid, std::string_view imageName) noexcept;
    const pid_t Pid;  // the thread group's id; 0 for the system
    std::array<std::uint8_t, ProcessObjectBytes> Object{};
};

class LinuxProcesses;

// The thread behind a request, for its callback data. Its process and image name are looked up
// in /proc the first time the filter asks for them: most requests never need them.
class LinuxThread final : public flt::Thread {
public:
    LinuxThread(LinuxProcesses& processes, const Requestor& who) noexcept : processes_(processes), who_(who) {}
    LinuxProcess& Process();

private:
    LinuxProcesses& processes_;
    const Requestor& who_;
    std::shared_ptr<LinuxProcess> process_;
};

// The process a thread belongs to (its thread group), or 0 when the thread is gone.
pid_t ProcessOfThread(pid_t tid) noexcept;

class LinuxProcesses {
public:
    LinuxProcesses();
    LinuxProcess& System() noexcept { return *system_; }

    // The object of process pid running imageName; a process that runs another program after
    // exec gets a new object. Objects of processes that are gone are dropped once the table grows.
    std::shared_ptr<LinuxProcess> Find(pid_t pid, std::string_view imageName);
    // The same, for a port's peer: kept while the daemon runs, since the filter may hold it.
    LinuxProcess& Peer(pid_t pid);

    // The request this thread serves: CurrentProcess() answers its process until destroyed.
    class RequestScope {
    public:
        explicit RequestScope(LinuxThread& thread) noexcept;
        RequestScope(const RequestScope&) = delete;
        RequestScope& operator=(const RequestScope&) = delete;
        ~RequestScope();

    private:
        LinuxThread* previous_;
    };
    // The current request's process, else the system (the daemon's own threads).
    LinuxProcess& Current() noexcept;

private:
    void DropGone();

    std::unique_ptr<LinuxProcess> system_;
    std::mutex lock_;  // guards table_
    std::map<std::pair<pid_t, std::string>, std::shared_ptr<LinuxProcess>> table_;
    std::vector<std::shared_ptr<LinuxProcess>> peers_;  // guarded by lock_
};

}  // namespace qbx::fuse
