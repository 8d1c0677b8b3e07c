#pragma once
// The filter registered with a host: its registration, the gate its callbacks pass, and the
// rule that picks the callbacks of an operation (stated in driver/flt/Registration.h).

#include "driver/flt/FilterManager.h"
#include "driver/host/InFlightGate.h"

#include <mutex>

namespace qbx::host {

class RegisteredFilter final : public flt::Filter {
public:
    // Read only by a callback that entered the gate: the registration stays while it runs.
    const flt::Registration& Registration() const noexcept { return registration_; }
    const flt::OperationRegistration* OperationOf(flt::IrpMajor major) const noexcept;
    InFlightGate& Gate() noexcept { return gate_; }

private:
    friend class FilterRegistry;
    flt::Registration registration_;
    InFlightGate gate_;
};

// One filter at a time. The filter object stays for the registry's life, so a request may try
// the gate at any moment; it finds the gate closed while no filter is started.
class FilterRegistry {
public:
    // STATUS_OBJECT_NAME_COLLISION while a filter is registered.
    flt::NTSTATUS Register(const flt::Registration& registration, flt::FilterManager& manager,
                           flt::FilterPtr& filter) noexcept;
    // Callbacks run from now on; STATUS_INVALID_PARAMETER for a filter that is not registered here.
    flt::NTSTATUS Start(flt::Filter& filter) noexcept;
    // Closes the gate and waits for the callbacks in flight; false when filter is not registered
    // here. Finish with FinishUnregister once the host has detached the filter everywhere.
    bool BeginUnregister(flt::Filter* filter) noexcept;
    void FinishUnregister() noexcept;

    bool Registered() const noexcept;
    bool Started() const noexcept { return filter_.gate_.IsOpen(); }
    RegisteredFilter& Filter() noexcept { return filter_; }
    // What the registration says of a context type, for a filter registered here.
    flt::NTSTATUS ContextOf(const flt::Filter& filter, flt::ContextType type,
                            flt::ContextRegistration& context) const noexcept;
    // STATUS_INVALID_PARAMETER when no filter is registered.
    flt::NTSTATUS UnloadCallback(flt::FilterUnloadCallback& unload) const noexcept;

private:
    mutable std::mutex lock_;  // guards the two flags and the registration outside callbacks
    bool registered_ = false;
    bool unregistering_ = false;  // the gate stays closed
    RegisteredFilter filter_;
};

// The callbacks one request runs. A pre-operation runs first; the post-operation runs when the
// pre-operation asked for it, or on every request when no pre-operation is registered.
class OperationCall {
public:
    OperationCall() noexcept = default;
    OperationCall(const RegisteredFilter& filter, flt::IrpMajor major) noexcept
        : operation_(filter.OperationOf(major)) {}

    bool Registered() const noexcept { return operation_ != nullptr; }
    flt::PreopStatus Pre(flt::CallbackData& data, const flt::FltObjects& objects) noexcept;
    bool PostDue() const noexcept { return postDue_; }
    // Runs the post-operation when it is due, once.
    void Post(flt::CallbackData& data, const flt::FltObjects& objects, std::uint32_t flags = 0) noexcept;

private:
    const flt::OperationRegistration* operation_ = nullptr;
    void* completion_ = nullptr;
    bool postDue_ = false;
};

}  // namespace qbx::host
