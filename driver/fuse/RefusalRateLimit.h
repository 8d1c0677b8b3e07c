#pragma once
// At most one audit record per process and file within a window (a minute): a process that
// retries an open it is refused cannot flood the journal. The pairs recorded within the window
// are remembered up to a bound; beyond it the oldest is forgotten first, so a flood of distinct
// processes and files costs no more memory than the bound (a forgotten pair may be recorded
// again sooner). Safe to call from every serving thread.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace qbx::fuse {

class RefusalRateLimit {
public:
    using Clock = std::chrono::steady_clock;

    explicit RefusalRateLimit(Clock::duration window = std::chrono::minutes(1), std::size_t bound = 4096) noexcept
        : window_(window), bound_(bound) {}

    // Whether the refusal of process on file at now gets a record; if so, it is remembered.
    bool Admit(pid_t process, std::string_view file, Clock::time_point now);

private:
    using Pair = std::pair<pid_t, std::string>;

    // Makes room for one more pair: the pairs whose window has passed go, then the oldest.
    void MakeRoom(Clock::time_point now);

    const Clock::duration window_;
    const std::size_t bound_;
    std::mutex lock_;
    std::map<Pair, Clock::time_point> recorded_;  // guarded by lock_
};

}  // namespace qbx::fuse
