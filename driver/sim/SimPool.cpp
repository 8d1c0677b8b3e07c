/*
 * Counts pool allocations per four-character tag under one mutex, can make allocations of a tag
 * fail, and backs pool and lookaside memory with aligned operator new. SimPool and SimLookaside
 * call Take before allocating and Give after freeing, so a tag's outstanding count follows its
 * live blocks. A refused Take means nothing is allocated and nothing is counted.
 */
#include "SimPool.h"

#include <new>

namespace qbx::sim {

std::string TagName(std::uint32_t tag) {
    std::string name;
    // The lowest byte becomes the first character.
    for (int i = 0; i < 4; ++i) name.push_back(static_cast<char>(tag >> (8 * i) & 0xFF));
    return name;
}

void PoolAccounting::FailAllocations(std::uint32_t tag, std::uint64_t skip, std::uint64_t count) {
    std::lock_guard guard(lock_);
    faults_[tag] = Fault{skip, count};
}

void PoolAccounting::StopFailing(std::uint32_t tag) {
    std::lock_guard guard(lock_);
    faults_.erase(tag);
}

bool PoolAccounting::Take(std::uint32_t tag) {
    std::lock_guard guard(lock_);
    if (auto fault = faults_.find(tag); fault != faults_.end()) {
        // Skipped allocations still succeed and are counted. With skip 2 and count 1, calls one
        // and two succeed, the third fails, and the fourth onward succeed again.
        if (fault->second.skip > 0) {
            --fault->second.skip;
        } else if (fault->second.count > 0) {
            --fault->second.count;
            // A refused allocation changes neither count, so it needs no matching Give.
            return false;
        }
    }
    ++outstanding_[tag];
    ++taken_[tag];
    return true;
}

void PoolAccounting::Give(std::uint32_t tag) {
    std::lock_guard guard(lock_);
    // There is no check against zero: a Give without a Take makes the count negative, and
    // Outstanding reports it.
    --outstanding_[tag];
}

std::map<std::uint32_t, std::int64_t> PoolAccounting::Outstanding() const {
    std::lock_guard guard(lock_);
    std::map<std::uint32_t, std::int64_t> left;
    for (const auto& [tag, count] : outstanding_)
        if (count != 0) left[tag] = count;
    return left;
}

std::int64_t PoolAccounting::Outstanding(std::uint32_t tag) const {
    std::lock_guard guard(lock_);
    auto found = outstanding_.find(tag);
    return found == outstanding_.end() ? 0 : found->second;
}

std::uint64_t PoolAccounting::Taken(std::uint32_t tag) const {
    std::lock_guard guard(lock_);
    auto found = taken_.find(tag);
    return found == taken_.end() ? 0 : found->second;
}

void* SimPool::AllocateAligned(std::size_t bytes, std::uint32_t tag) noexcept {
    if (!accounting_.Take(tag)) return nullptr;
    // A zero-byte request still gets a distinct one-byte block.
    void* memory = ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t(alignment_), std::nothrow);
    // Undoes the Take when the allocator fails, so the counts stay as they were.
    if (memory == nullptr) accounting_.Give(tag);
    return memory;
}

void SimPool::FreeAligned(void* memory, std::uint32_t tag) noexcept {
    if (memory == nullptr) return;
    ::operator delete(memory, std::align_val_t(alignment_));
    accounting_.Give(tag);
}

void* SimLookaside::Allocate() noexcept {
    if (exhausted_.load()) return nullptr;
    return pool_.AllocateAligned(entrySize_, tag_);
}

void SimLookaside::Free(void* entry) noexcept { pool_.FreeAligned(entry, tag_); }

}  // namespace qbx::sim
