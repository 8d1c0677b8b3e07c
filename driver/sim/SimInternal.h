#pragma once
// The simulator's own bookkeeping of a request in flight.

#include "Simulator.h"

namespace qbx::sim {

// Callback data as the simulated I/O manager keeps it with the request.
struct Simulator::Request : flt::CallbackData {
    std::vector<flt::MdlPtr> OwnedMdls;  // freed with the request
    bool AtDispatch = false;
    flt::ReadWriteParameters Issued;  // as the caller issued it, before any filter change
};

// The filter's callbacks around one operation, counted in flight from its pre-operation until
// its post-operation has run.
struct Simulator::Invocation {
    Invocation() = default;
    Invocation(const Invocation&) = delete;
    Invocation& operator=(const Invocation&) = delete;
    ~Invocation() { Leave(); }
    void Leave() noexcept {
        if (Gate != nullptr) std::exchange(Gate, nullptr)->Leave();
    }

    host::InFlightGate* Gate = nullptr;  // set while entered
    host::OperationCall Call;
    flt::FltObjects Objects;
};

inline std::uint64_t RoundUp(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace qbx::sim
