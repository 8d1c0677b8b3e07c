/*
 * Tracks failed password checks per address in a map guarded by one mutex: Failed counts failures
 * within the window, Delay turns the count into a wait, and Succeeded drops the record.
 */
#include "service/PasswordThrottle.h"

#include <algorithm>

namespace qbx::service {

PasswordThrottle::PasswordThrottle(Clock clock, std::size_t capacity) : clock_(std::move(clock)), capacity_(capacity) {}

std::chrono::milliseconds PasswordThrottle::Delay(std::string_view address) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    const auto found = records_.find(std::string(address));
    if (found == records_.end() || now - found->second.last >= Window || found->second.failures < FreeFailures)
        return std::chrono::milliseconds(0);
    // Five failures give 1 s, six give 2 s, seven 4 s and eight 8 s; nine or more would be 16 s
    // and are capped at 10 s.
    const int doublings = std::min(found->second.failures - FreeFailures, 4);
    return std::min(FirstDelay * (1 << doublings), MostDelay);
}

void PasswordThrottle::Failed(std::string_view address) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    auto found = records_.find(std::string(address));
    if (found == records_.end()) {
        // Only a new address can grow the table, so only then is room made.
        if (records_.size() >= capacity_) ForgetStale(now);
        found = records_.emplace(std::string(address), Record{}).first;
    }
    Record& record = found->second;
    // A failure after a quiet window starts the count again from one.
    if (now - record.last >= Window) record.failures = 0;
    ++record.failures;
    record.last = now;
}

void PasswordThrottle::Succeeded(std::string_view address) {
    std::lock_guard lock(mutex_);
    records_.erase(std::string(address));
}

std::size_t PasswordThrottle::Addresses() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

// Drops every address whose last failure is a window old; when none is, the oldest one.
void PasswordThrottle::ForgetStale(std::chrono::steady_clock::time_point now) {
    std::erase_if(records_, [&](const auto& entry) { return now - entry.second.last >= Window; });
    // If no record was stale the table is still full, so the record with the oldest failure is
    // dropped.
    if (records_.size() < capacity_) return;
    records_.erase(std::min_element(records_.begin(), records_.end(),
                                    [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
}

}  // namespace qbx::service
