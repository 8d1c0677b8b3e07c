/*
 * One watcher thread, started by the constructor, cuts off connections whose request runs past the
 * limit. Start records a deadline and a duplicated socket under each connection key while holding
 * the mutex. Finish removes that entry. Watch shuts down every entry past its deadline, then
 * sleeps until the nearest remaining one. The destructor sets stopping_ and joins the watcher; the
 * entries still held are closed with the map.
 */
#include "service/RequestTimer.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>

namespace qbx::service {

// watcher_ is declared last, so every other member is constructed before the thread runs Watch.
RequestTimer::RequestTimer(std::chrono::milliseconds limit) : limit_(limit), watcher_([this] { Watch(); }) {}

RequestTimer::~RequestTimer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    watcher_.join();
}

void RequestTimer::Start(const void* connection, int socket) {
    platform::UniqueFd own(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
    if (!own) return;  // out of descriptors: the connection is left to the idle time-out
    const bool first = [&] {
        std::lock_guard lock(mutex_);
        // A repeated Start for the same connection replaces its deadline and its socket.
        running_.insert_or_assign(connection, Entry{std::chrono::steady_clock::now() + limit_, std::move(own)});
        return running_.size() == 1;
    }();
    // Only the first entry wakes the watcher, which waits without a deadline while the map is
    // empty. Any later entry's deadline lies beyond the time the watcher already sleeps to.
    if (first) changed_.notify_all();
}

void RequestTimer::Finish(const void* connection) {
    platform::UniqueFd closing;  // closed outside the lock
    std::lock_guard lock(mutex_);
    if (const auto found = running_.find(connection); found != running_.end()) {
        closing = std::move(found->second.socket);
        running_.erase(found);
    }
}

void RequestTimer::Watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (running_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        auto next = now + limit_;
        for (auto entry = running_.begin(); entry != running_.end();) {
            if (entry->second.deadline <= now) {
                ::shutdown(entry->second.socket.Get(), SHUT_RDWR);
                entry = running_.erase(entry);
            } else {
                next = std::min(next, entry->second.deadline);
                ++entry;
            }
        }
        changed_.wait_until(lock, next);
    }
}

}  // namespace qbx::service
