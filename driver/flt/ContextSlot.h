#pragma once
// The one record a stream or a volume holds, and the filter platform's rules for getting and
// setting it, the same in every host. The host guards each slot with a lock of its own and counts
// the references it hands out; a record the slot lets go of comes back to the caller, to be
// released once that lock is dropped (its cleanup callback may run then).

#include "driver/flt/Context.h"
#include "driver/flt/NtStatus.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace qbx::flt {

class ContextSlot {
public:
    bool Empty() const noexcept { return context_ == nullptr; }

    // A new reference to the record held into context (which the caller emptied); NOT_FOUND
    // when there is none.
    NTSTATUS Get(ContextRef<Context>& context, std::atomic<std::int64_t>& handedOut) const noexcept {
        if (context_ == nullptr) return STATUS_NOT_FOUND;
        context = Reference(*context_, handedOut);
        return STATUS_SUCCESS;
    }

    // Holds context with a reference of the slot's own. A record held already stays unless
    // replace: then FLT_CONTEXT_ALREADY_DEFINED, and oldContext, when given, gets a reference to
    // it. Replacing gives the slot's reference to the previous record (or null) to replaced.
    NTSTATUS Set(Context& context, bool replace, ContextRef<Context>* oldContext, Context*& replaced,
                 std::atomic<std::int64_t>& handedOut) noexcept {
        replaced = nullptr;
        if (context_ != nullptr && !replace) {
            if (oldContext != nullptr) *oldContext = Reference(*context_, handedOut);
            return STATUS_FLT_CONTEXT_ALREADY_DEFINED;
        }
        ContextBookkeeping::AddReference(context);
        ++handedOut;
        replaced = std::exchange(context_, &context);
        return STATUS_SUCCESS;
    }

    // Empties the slot; the caller owns the slot's reference to what it held (or null).
    Context* Take() noexcept { return std::exchange(context_, nullptr); }

private:
    static ContextRef<Context> Reference(Context& context, std::atomic<std::int64_t>& handedOut) noexcept {
        ContextBookkeeping::AddReference(context);
        ++handedOut;
        return ContextRef<Context>(&context);
    }

    Context* context_ = nullptr;
};

}  // namespace qbx::flt
