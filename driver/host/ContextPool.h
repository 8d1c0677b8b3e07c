#pragma once
// The records a host allocates for its filter: memory of the registered pool tag, the count of
// references handed out (a leak check's figure), and the end of a record when its last
// reference goes: the filter's cleanup callback, then the memory back to the pool.

#include "driver/flt/FilterManager.h"
#include "driver/host/FilterRegistry.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace qbx::host {

class ContextPool {
public:
    // releaser: the host, which hands every release back to Release below.
    ContextPool(flt::ContextReleaser& releaser, flt::PoolAllocator& pool) noexcept : releaser_(releaser), pool_(pool) {}
    ContextPool(const ContextPool&) = delete;
    ContextPool& operator=(const ContextPool&) = delete;

    flt::NTSTATUS Allocate(const FilterRegistry& registry, flt::Filter& filter, flt::ContextType type, std::size_t size,
                           flt::Context* (*construct)(void* memory) noexcept, flt::Context*& context) noexcept;
    // One more reference to a record, for the caller to hold.
    flt::ContextRef<flt::Context> Reference(flt::Context& context) noexcept;
    // Drops one reference; the last one ends the record.
    void Release(flt::Context& context) noexcept;

    std::int64_t References() const noexcept { return references_.load(); }
    std::int64_t Live() const;

private:
    struct Allocation {
        void* Memory;
        std::uint32_t Tag;
        flt::ContextCleanupCallback Cleanup;
    };

    flt::ContextReleaser& releaser_;
    flt::PoolAllocator& pool_;
    std::atomic<std::int64_t> references_{0};
    mutable std::mutex lock_;  // guards allocations_
    std::map<const flt::Context*, Allocation> allocations_;
};

}  // namespace qbx::host
