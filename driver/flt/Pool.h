#pragma once
// Pool memory of the filter platform: tagged allocations that the host may refuse, owned by an
// RAII buffer so every path frees what it took.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qbx::flt {

// A pool tag from its four characters, stored so that a memory dump shows them in order.
constexpr std::uint32_t PoolTag(const char (&name)[5]) noexcept {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[3])) << 24;
}

class PoolAllocator {
public:
    virtual ~PoolAllocator() = default;
    // Memory aligned for non-cached I/O on the volume; nullptr when the pool refuses.
    virtual void* AllocateAligned(std::size_t bytes, std::uint32_t tag) noexcept = 0;
    virtual void FreeAligned(void* memory, std::uint32_t tag) noexcept = 0;
};

class PoolFree {
public:
    PoolFree() noexcept = default;
    PoolFree(PoolAllocator& pool, std::uint32_t tag) noexcept : pool_(&pool), tag_(tag) {}
    void operator()(std::uint8_t* memory) const noexcept { pool_->FreeAligned(memory, tag_); }

private:
    PoolAllocator* pool_ = nullptr;
    std::uint32_t tag_ = 0;
};

using PoolBuffer = std::unique_ptr<std::uint8_t[], PoolFree>;

// An aligned buffer of the given size, empty when the pool refuses.
inline PoolBuffer AllocateAligned(PoolAllocator& pool, std::size_t bytes, std::uint32_t tag) noexcept {
    auto* memory = static_cast<std::uint8_t*>(pool.AllocateAligned(bytes, tag));
    return PoolBuffer(memory, PoolFree(pool, tag));
}

}  // namespace qbx::flt
