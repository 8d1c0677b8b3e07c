#pragma once
// Tagged memory of the simulated system: every allocation is counted by its pool tag, so a test
// can ask what is still outstanding, and allocations of a tag can be made to fail.

#include "driver/flt/Lookaside.h"
#include "driver/flt/Pool.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace qbx::sim {

// The four characters of a tag, for messages.
std::string TagName(std::uint32_t tag);

class PoolAccounting {
public:
    // After `skip` more successful allocations of the tag, the next `count` fail.
    void FailAllocations(std::uint32_t tag, std::uint64_t skip = 0, std::uint64_t count = UINT64_MAX);
    void StopFailing(std::uint32_t tag);

    // Counts an allocation, or refuses it (false) as the faults say.
    bool Take(std::uint32_t tag);
    void Give(std::uint32_t tag);

    std::map<std::uint32_t, std::int64_t> Outstanding() const;
    std::int64_t Outstanding(std::uint32_t tag) const;
    std::uint64_t Taken(std::uint32_t tag) const;

private:
    struct Fault {
        std::uint64_t skip = 0;
        std::uint64_t count = 0;
    };
    mutable std::mutex lock_;
    std::map<std::uint32_t, std::int64_t> outstanding_;
    std::map<std::uint32_t, std::uint64_t> taken_;
    std::map<std::uint32_t, Fault> faults_;
};

// Pool memory with a fixed alignment. Allocations are exactly the size asked, so that the
// address sanitizer sees every byte beyond them.
class SimPool final : public flt::PoolAllocator {
public:
    SimPool(PoolAccounting& accounting, std::size_t alignment) : accounting_(accounting), alignment_(alignment) {}
    void* AllocateAligned(std::size_t bytes, std::uint32_t tag) noexcept override;
    void FreeAligned(void* memory, std::uint32_t tag) noexcept override;

private:
    PoolAccounting& accounting_;
    std::size_t alignment_;
};

class SimLookaside : public flt::LookasideList {
public:
    SimLookaside(SimPool& pool, std::size_t entrySize, std::uint32_t tag, const std::atomic<bool>& exhausted)
        : pool_(pool), entrySize_(entrySize), tag_(tag), exhausted_(exhausted) {}
    void* Allocate() noexcept override;
    void Free(void* entry) noexcept override;

private:
    SimPool& pool_;
    std::size_t entrySize_;
    std::uint32_t tag_;
    const std::atomic<bool>& exhausted_;
};

}  // namespace qbx::sim
