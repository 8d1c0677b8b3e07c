/*
 * Admit and MakeRoom share one mutex over a map from each (process, file) pair to the time of its
 * last record. A known pair is refused while still inside the window. A new pair first goes
 * through MakeRoom when the map is at its bound.
 */
#include "driver/fuse/RefusalRateLimit.h"

#include <algorithm>

namespace qbx::fuse {

bool RefusalRateLimit::Admit(pid_t process, std::string_view file, Clock::time_point now) {
    std::lock_guard guard(lock_);
    Pair pair(process, file);
    const auto known = recorded_.find(pair);
    if (known != recorded_.end()) {
        // With a 60-second window, refusals at 0s, 30s and 60s give records at 0s and 60s.
        if (now - known->second < window_) return false;
        known->second = now;
        return true;
    }
    if (recorded_.size() >= bound_) MakeRoom(now);
    recorded_.emplace(std::move(pair), now);
    return true;
}

void RefusalRateLimit::MakeRoom(Clock::time_point now) {
    std::erase_if(recorded_, [this, now](const auto& entry) { return now - entry.second >= window_; });
    if (recorded_.size() < bound_ || recorded_.empty()) return;
    recorded_.erase(std::min_element(recorded_.begin(), recorded_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; }));
}

}  // namespace qbx::fuse
