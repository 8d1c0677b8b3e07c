#pragma once
// Counts the callbacks of a filter in flight. Entering and leaving are single atomic steps; only
// closing the gate waits, under a lock, for the last callback to leave.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qbx::host {

class InFlightGate {
public:
    // Lets callbacks enter from now on.
    void Open() noexcept;
    // False when the gate is closed (the caller must not run a callback).
    bool Enter() noexcept;
    void Leave() noexcept;
    // No callback enters from now on; returns once every one that entered has left.
    void CloseAndWait() noexcept;
    bool IsOpen() const noexcept { return (state_.load(std::memory_order_acquire) & OpenBit) != 0; }

private:
    static constexpr std::uint64_t OpenBit = std::uint64_t{1} << 63;
    std::atomic<std::uint64_t> state_{0};  // OpenBit | callbacks entered and not yet left
    std::mutex lock_;                      // for the wait of CloseAndWait only
    std::condition_variable drained_;
};

// One entry through the gate, left when destroyed.
class GateEntry {
public:
    explicit GateEntry(InFlightGate& gate) noexcept : gate_(gate.Enter() ? &gate : nullptr) {}
    GateEntry(const GateEntry&) = delete;
    GateEntry& operator=(const GateEntry&) = delete;
    ~GateEntry() { Leave(); }
    explicit operator bool() const noexcept { return gate_ != nullptr; }
    // Leaves before the entry is destroyed.
    void Leave() noexcept {
        if (gate_ != nullptr) gate_->Leave();
        gate_ = nullptr;
    }

private:
    InFlightGate* gate_;
};

}  // namespace qbx::host
