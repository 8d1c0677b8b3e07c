/*
 * Packs the open flag and the count of entered callbacks into one atomic word; closing clears the
 * flag and then sleeps until the whole word reads zero.
 */
#include "driver/host/InFlightGate.h"

namespace qbx::host {

void InFlightGate::Open() noexcept { state_.fetch_or(OpenBit, std::memory_order_acq_rel); }

bool InFlightGate::Enter() noexcept {
    // Counts first; an entrant that finds the gate closed takes its count back through Leave.
    if ((state_.fetch_add(1, std::memory_order_acq_rel) & OpenBit) != 0) return true;
    Leave();
    return false;
}

void InFlightGate::Leave() noexcept {
    // Only a closed gate whose last callback leaves has someone to wake.
    if (state_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::lock_guard guard(lock_);
    drained_.notify_all();
}

void InFlightGate::CloseAndWait() noexcept {
    state_.fetch_and(~OpenBit, std::memory_order_acq_rel);
    std::unique_lock guard(lock_);
    drained_.wait(guard, [&] { return state_.load(std::memory_order_acquire) == 0; });
}

}  // namespace qbx::host
