/*
 * Stores file bytes in fixed-size blocks created on first write. Reads and writes walk the range
 * one block-bounded piece at a time, and a read from a block never written yields zeros.
 */
#include "SimDisk.h"

#include <algorithm>
#include <cstring>

namespace qbx::sim {

void SimDisk::Read(std::uint64_t offset, std::uint8_t* to, std::uint64_t count) const {
    while (count > 0) {
        // With 4096-byte blocks, offset 4000 and count 200 give pieces of 96 bytes in block 0 and
        // 104 bytes in block 1.
        const std::uint64_t within = offset % BlockBytes;
        const std::uint64_t piece = std::min(count, BlockBytes - within);
        auto block = blocks_.find(offset / BlockBytes);
        if (block == blocks_.end())
            std::memset(to, 0, piece);
        else
            std::memcpy(to, block->second.data() + within, piece);
        offset += piece;
        to += piece;
        count -= piece;
    }
}

void SimDisk::Write(std::uint64_t offset, const std::uint8_t* from, std::uint64_t count) {
    while (count > 0) {
        const std::uint64_t within = offset % BlockBytes;
        const std::uint64_t piece = std::min(count, BlockBytes - within);
        auto [block, added] = blocks_.try_emplace(offset / BlockBytes);
        // A newly added block is zeroed, so its bytes outside this write read as zeros later.
        if (added) block->second.fill(0);
        std::memcpy(block->second.data() + within, from, piece);
        offset += piece;
        from += piece;
        count -= piece;
    }
}

}  // namespace qbx::sim
