#pragma once
// Slows password guessing per client address: five failed checks within a minute are free;
// from then on every further check from that address first waits, 1 s after the fifth failure,
// doubling with each failure up to 10 s. A success or a minute without failures forgives the
// address. Other addresses are not slowed. The table is bounded: when it is full, the address
// whose last failure is oldest gives way.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qbx::service {

class PasswordThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr int FreeFailures = 5;
    static constexpr std::chrono::seconds Window{60};
    static constexpr std::chrono::milliseconds FirstDelay{1000};
    static constexpr std::chrono::milliseconds MostDelay{10000};
    static constexpr std::size_t DefaultCapacity = 4096;

    explicit PasswordThrottle(Clock clock = &std::chrono::steady_clock::now, std::size_t capacity = DefaultCapacity);

    // How long a check from address must wait before it is made.
    std::chrono::milliseconds Delay(std::string_view address);
    void Failed(std::string_view address);
    void Succeeded(std::string_view address);

    std::size_t Addresses() const;

private:
    struct Record {
        int failures = 0;
        std::chrono::steady_clock::time_point last;
    };
    void ForgetStale(std::chrono::steady_clock::time_point now);

    Clock clock_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Record> records_;
};

}  // namespace qbx::service
