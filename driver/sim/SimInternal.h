#pragma once
// The simulator's own bookkeeping of a registered filter, a request in flight and a server port.

#include "Simulator.h"

namespace qbx::sim {

struct Simulator::SimFilter final : flt::Filter {
    flt::Registration Registration;
    bool Started = false;
    bool Unregistering = false;
    int InFlight = 0;  // callbacks running or awaiting their post-operation

    const flt::OperationRegistration* Operation(flt::IrpMajor major) const {
        for (const auto& operation : Registration.Operations)
            if (operation.MajorFunction == major) return &operation;
        return nullptr;
    }
    const flt::ContextRegistration* ContextOf(flt::ContextType type) const {
        for (const auto& context : Registration.Contexts)
            if (context.Type == type) return &context;
        return nullptr;
    }
};

// Callback data as the simulated I/O manager keeps it with the request.
struct Simulator::Request : flt::CallbackData {
    std::vector<flt::MdlPtr> OwnedMdls;  // freed with the request
    bool AtDispatch = false;
    flt::ReadWriteParameters Issued;  // as the caller issued it, before any filter change
};

struct Simulator::Invocation {
    SimFilter* Filter = nullptr;
    const flt::OperationRegistration* Operation = nullptr;
    flt::FltObjects Objects;
    void* Context = nullptr;
    bool WantsPost = false;
};

struct Simulator::SimServerPort final : flt::ServerPort {
    std::shared_ptr<host::CommunicationPort> Port;
    std::unique_ptr<host::SocketPortServer> Socket;
};

inline std::uint64_t RoundUp(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace qbx::sim
