#pragma once
// The one record a stream or a volume holds, with a lock of its own, and the filter platform's
// rules for getting, setting and deleting it, the same in every host. A record the slot lets go
// of is handed back as an owning reference, released once the lock is dropped (its cleanup
// callback may run then).

#include "driver/host/ContextPool.h"

#include <mutex>
#include <utility>

namespace qbx::host {

class ContextSlot {
public:
    ContextSlot() noexcept = default;
    ContextSlot(const ContextSlot&) = delete;
    ContextSlot& operator=(const ContextSlot&) = delete;

    bool Empty() const noexcept {
        std::lock_guard guard(lock_);
        return !context_;
    }

    // A new reference to the record held into context; STATUS_NOT_FOUND when there is none.
    flt::NTSTATUS Get(ContextPool& pool, flt::ContextRef<flt::Context>& context) const noexcept {
        context.Reset();
        std::lock_guard guard(lock_);
        if (!context_) return flt::STATUS_NOT_FOUND;
        context = pool.Reference(*context_);
        return flt::STATUS_SUCCESS;
    }

    // Holds context with a reference of the slot's own. A record held already stays unless
    // replace: then STATUS_FLT_CONTEXT_ALREADY_DEFINED, and oldContext, when given, gets a
    // reference to it. Replacing hands the slot's reference to the previous record to
    // oldContext, or releases it. whileHeld runs under the slot's lock once the record is set.
    template <class WhileHeld>
    flt::NTSTATUS Set(ContextPool& pool, flt::Context& context, bool replace, flt::ContextRef<flt::Context>* oldContext,
                      WhileHeld whileHeld) noexcept {
        flt::ContextRef<flt::Context> replaced;
        {
            std::lock_guard guard(lock_);
            if (context_ && !replace) {
                if (oldContext != nullptr) *oldContext = pool.Reference(*context_);
                return flt::STATUS_FLT_CONTEXT_ALREADY_DEFINED;
            }
            replaced = std::exchange(context_, pool.Reference(context));
            whileHeld();
        }
        if (oldContext != nullptr) *oldContext = std::move(replaced);
        return flt::STATUS_SUCCESS;
    }
    flt::NTSTATUS Set(ContextPool& pool, flt::Context& context, bool replace,
                      flt::ContextRef<flt::Context>* oldContext) noexcept {
        return Set(pool, context, replace, oldContext, [] {});
    }

    // Empties the slot: the caller owns the slot's reference to what it held (empty when none).
    // whileHeld runs under the slot's lock.
    template <class WhileHeld>
    flt::ContextRef<flt::Context> Take(WhileHeld whileHeld) noexcept {
        std::lock_guard guard(lock_);
        whileHeld();
        return std::exchange(context_, flt::ContextRef<flt::Context>());
    }
    flt::ContextRef<flt::Context> Take() noexcept {
        return Take([] {});
    }

private:
    mutable std::mutex lock_;  // this slot's own: one stream never waits for another
    flt::ContextRef<flt::Context> context_;
};

}  // namespace qbx::host
