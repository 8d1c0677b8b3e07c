#pragma once
// The kernel's process events (the process connector): which processes executed a program,
// changed their user or ended. Read without waiting, so that a cache of what was learned about
// processes drops an entry before it could answer for a process that is no longer what it was:
// the kernel queues a process's event before that process runs on, so every request it makes
// afterwards finds the event already queued.

#include "platform/UniqueFd.h"

#include <sys/types.h>

#include <atomic>

namespace qbx::fuse {

class ProcessEvents {
public:
    enum class Kind { Exec, UserChange, Exit, Lost };
    struct Event {
        Kind kind;
        pid_t thread;   // the thread that acted
        pid_t process;  // its thread group
    };
    using Sink = void (*)(const Event& event, void* context);

    // Subscribes; Available() is false when the kernel offers no process events (or refuses
    // them to this process).
    ProcessEvents() noexcept;
    bool Available() const noexcept { return socket_.Get() >= 0; }
    // Hands every event queued so far to sink; Lost when the kernel dropped some.
    void Drain(Sink sink, void* context) noexcept;
    // Whether Drain has something to hand over; looks without taking anything, so that any
    // number of threads may ask at once, while another drains.
    bool Pending() noexcept;

private:
    platform::UniqueFd socket_;
    std::atomic<bool> lost_{false};  // a look found that the kernel dropped events
};

}  // namespace qbx::fuse
