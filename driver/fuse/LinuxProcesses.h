#pragma once
// Processes as the filter sees them on Linux: one object per process (thread group), whose
// bytes hold the image name at a fixed place, as a process object of the system does (the
// filter finds that place in the object of the process it is loaded from, "System"), and
// which carries the host's verdict on whether the process may count as the database server.
//
// What a thread's process is, its name and its verdict are learned from /proc once and kept
// per thread until the kernel reports that the thread ended, or that its process executed
// another program or changed its user: requests of the data path read nothing from /proc, and
// no verdict outlives an exec. Where the kernel reports no process events, nothing is kept.

#include "driver/flt/Objects.h"
#include "driver/fuse/ProcessEvents.h"
#include "driver/fuse/Requestor.h"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qbx::fuse {

inline constexpr std::size_t ProcessObjectBytes = 32;
inline constexpr std::size_t ImageNameInObject = 8;

struct LinuxProcess final : flt::Process {
    LinuxProcess(pid_t pid, std::string_view imageName, bool trusted) noexcept;
    std::string_view Name() const noexcept;
    const pid_t Pid;  // the thread group's id; 0 for the system
    // The process ran a trusted executable under a trusted account when it was judged.
    const bool Trusted;
    std::array<std::uint8_t, ProcessObjectBytes> Object{};
};

// Whether process pid, running as realUid and effectiveUid, may count as the database server.
using TrustJudge = std::function<bool(pid_t pid, uid_t realUid, uid_t effectiveUid)>;

class LinuxProcesses;

// The thread behind a request, for its callback data. Its process is looked up the first time
// the filter asks for it: most requests never need it.
class LinuxThread final : public flt::Thread {
public:
    LinuxThread(LinuxProcesses& processes, const Requestor& who) noexcept : processes_(&processes), who_(&who) {}
    // A thread of the host's own acting for the given process.
    explicit LinuxThread(std::shared_ptr<LinuxProcess> process) noexcept : process_(std::move(process)) {}
    LinuxProcess& Process();

private:
    LinuxProcesses* processes_ = nullptr;
    const Requestor* who_ = nullptr;
    std::shared_ptr<LinuxProcess> process_;
};

// The process a thread belongs to (its thread group) and its real and effective user; false
// when the thread is gone.
struct ThreadStatus {
    pid_t process = 0;
    uid_t realUid = 0;
    uid_t effectiveUid = 0;
};
bool ReadThreadStatus(pid_t tid, ThreadStatus& status) noexcept;

class LinuxProcesses {
public:
    LinuxProcesses();
    LinuxProcess& System() noexcept { return *system_; }
    // Set once before the first request; without one no process is trusted.
    void SetJudge(TrustJudge judge) { judge_ = std::move(judge); }
    bool Caching() const noexcept { return events_.Available(); }

    // The process of the thread behind a request. A requester known by a name given to it (a
    // closing process, which may be in the middle of exec) is never looked at beyond its
    // thread group: it is trusted only by a verdict already kept.
    std::shared_ptr<LinuxProcess> ForThread(const Requestor& who);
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
    static void Forget(const ProcessEvents::Event& event, void* self) noexcept;
    // The one object of process pid as it is now; caller holds lock_.
    std::shared_ptr<LinuxProcess> ObjectOf(pid_t pid, std::string_view name, bool trusted, bool named);
    void DropGone();

    std::unique_ptr<LinuxProcess> system_;
    TrustJudge judge_;
    // Guards events_' draining, processes_, threads_ and peers_; requests of known threads share it.
    std::shared_mutex lock_;
    ProcessEvents events_;
    // One object per process, so that the filter can tell a process by its object.
    std::unordered_map<pid_t, std::shared_ptr<LinuxProcess>> processes_;
    std::unordered_map<pid_t, std::shared_ptr<LinuxProcess>> threads_;  // by thread id; with events only
    std::vector<std::shared_ptr<LinuxProcess>> peers_;
};

}  // namespace qbx::fuse
