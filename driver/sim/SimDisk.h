#pragma once
// The stored bytes of a file, kept in blocks where something was written, so that a file of
// several gigabytes costs only what was put into it. Unwritten bytes read as zeros.

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace qbx::sim {

class SimDisk {
public:
    void Read(std::uint64_t offset, std::uint8_t* to, std::uint64_t count) const;
    void Write(std::uint64_t offset, const std::uint8_t* from, std::uint64_t count);
    void Clear() { blocks_.clear(); }

private:
    static constexpr std::uint64_t BlockBytes = 4096;
    std::map<std::uint64_t, std::array<std::uint8_t, BlockBytes>> blocks_;  // by block number
};

}  // namespace qbx::sim
