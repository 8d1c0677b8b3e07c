/*
 * Allocation and release of filter records. Allocate looks up the registration for the type, takes
 * memory under its pool tag, constructs the record and adopts it with the releaser. It then counts
 * the first reference and keys the memory, tag and cleanup by the record's address. Release drops
 * one reference. On the last one it removes that entry, runs cleanup outside lock_, destroys the
 * record and frees the memory with the same tag.
 */
#include "driver/host/ContextPool.h"

namespace qbx::host {

flt::NTSTATUS ContextPool::Allocate(const FilterRegistry& registry, flt::Filter& filter, flt::ContextType type,
                                    std::size_t size, flt::Context* (*construct)(void* memory) noexcept,
                                    flt::Context*& context) noexcept {
    flt::ContextRegistration registration;
    // A type the filter never registered fails here, before any memory is taken.
    if (const flt::NTSTATUS status = registry.ContextOf(filter, type, registration); !flt::NT_SUCCESS(status))
        return status;
    void* memory = pool_.AllocateAligned(size, registration.PoolTag);
    if (memory == nullptr) return flt::STATUS_INSUFFICIENT_RESOURCES;
    context = construct(memory);
    flt::ContextBookkeeping::Adopt(*context, releaser_, type);
    // This counts the reference the new record starts with.
    ++references_;
    std::lock_guard guard(lock_);
    allocations_[context] = {memory, registration.PoolTag, std::move(registration.Cleanup)};
    return flt::STATUS_SUCCESS;
}

flt::ContextRef<flt::Context> ContextPool::Reference(flt::Context& context) noexcept {
    flt::ContextBookkeeping::AddReference(context);
    ++references_;
    return flt::ContextRef<flt::Context>(&context);
}

void ContextPool::Release(flt::Context& context) noexcept {
    --references_;
    // DropReference returns false while other references remain.
    if (!flt::ContextBookkeeping::DropReference(context)) return;
    Allocation allocation{nullptr, 0, {}};
    {
        std::lock_guard guard(lock_);
        auto found = allocations_.find(&context);
        // For a record with no entry, nothing is cleaned up or freed.
        if (found == allocations_.end()) return;
        allocation = std::move(found->second);
        allocations_.erase(found);
    }
    // Cleanup runs without lock_, so it may allocate or release records itself.
    if (allocation.Cleanup) allocation.Cleanup(context, flt::ContextBookkeeping::Type(context));
    context.~Context();
    pool_.FreeAligned(allocation.Memory, allocation.Tag);
}

std::int64_t ContextPool::Live() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(allocations_.size());
}

}  // namespace qbx::host
