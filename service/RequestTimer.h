#pragma once
// The time limit for receiving a whole request. The server's own time-out only notices a
// connection that sends nothing at all; a client sending a byte now and then would hold its
// thread for ever. The timer keeps its own duplicate of each connection's socket, so shutting a
// late one down can never hit a descriptor that the server has closed and reused meanwhile.

#include "platform/UniqueFd.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace qbx::service {

class RequestTimer {
public:
    explicit RequestTimer(std::chrono::milliseconds limit);
    ~RequestTimer();
    RequestTimer(const RequestTimer&) = delete;
    RequestTimer& operator=(const RequestTimer&) = delete;

    // A connection on socket started; it is cut off (its socket shut down both ways) unless
    // Finish(connection) comes within the limit.
    void Start(const void* connection, int socket);
    void Finish(const void* connection);

private:
    void Watch();

    const std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    struct Entry {
        std::chrono::steady_clock::time_point deadline;
        platform::UniqueFd socket;
    };
    std::unordered_map<const void*, Entry> running_;
    std::thread watcher_;
};

}  // namespace qbx::service
