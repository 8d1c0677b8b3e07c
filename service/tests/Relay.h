#pragma once
// A loopback relay for tests: listens on 127.0.0.1, passes every connection on to 127.0.0.1:port
// and records every byte that passes, in both directions. Bounded: a connection on which nothing
// moves for ten seconds is dropped, and the relay stops with the object.

#include "platform/UniqueFd.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qbx::service::test {

class Relay {
public:
    explicit Relay(std::uint16_t port);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::uint16_t Port() const noexcept { return port_; }
    // Every byte relayed so far, both directions, in the order they passed.
    std::string Recorded() const;

private:
    void Serve();
    void Pump(int client, int server);

    std::uint16_t target_;
    platform::UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::string recorded_;
    std::thread thread_;
};

}  // namespace qbx::service::test
