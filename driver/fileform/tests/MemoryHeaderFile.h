/*
 * Stands in for a file and its pool in header tests. Each fault field makes one call fail, and
 * CountingPool counts allocations by tag so a test can check that every failure path freed its
 * buffer. CapturedDebug records debug lines, gated by a bit mask.
 */
#pragma once
// An in-memory file for the header test: the four operations over a byte vector, with a fault
// switch for each step and accounting of the pool, so tests can show every path frees its buffer.

#include "driver/fileform/HeaderFile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace qbx::fileform::fakes {

class CountingPool : public flt::PoolAllocator {
public:
    bool refuse = false;
    std::map<std::uint32_t, int> outstanding;  // by tag

    void* AllocateAligned(std::size_t bytes, std::uint32_t tag) noexcept override {
        if (refuse) return nullptr;
        ++outstanding[tag];
        // Rounds the size up to a multiple of the 512-byte alignment, which aligned_alloc expects:
        // 700 bytes become 1024.
        return std::aligned_alloc(512, (bytes + 511) / 512 * 512);
    }
    void FreeAligned(void* memory, std::uint32_t tag) noexcept override {
        --outstanding[tag];
        std::free(memory);
    }
    // Net count across all tags; a test expects zero once every buffer taken has been freed.
    int Outstanding() const {
        int total = 0;
        for (const auto& [tag, count] : outstanding) total += count;
        return total;
    }
};

class MemoryHeaderFile : public HeaderFile {
public:
    std::vector<std::uint8_t> bytes;
    std::uint32_t sectorSize = 512;
    bool hasVolumeRecord = true;
    flt::NTSTATUS queryStatus = flt::STATUS_SUCCESS;
    flt::NTSTATUS readStatus = flt::STATUS_SUCCESS;
    flt::NTSTATUS writeStatus = flt::STATUS_SUCCESS;
    std::uint32_t readLimit = UINT32_MAX;  // returns at most this many bytes
    int writes = 0;
    CountingPool pool;

    bool SectorSize(std::uint32_t& size) override {
        size = sectorSize;
        // The size is written even when this returns false.
        return hasVolumeRecord;
    }
    flt::NTSTATUS QueryStandardInfo(std::uint64_t& endOfFile, bool& directory) override {
        endOfFile = bytes.size();
        directory = false;
        return queryStatus;
    }
    flt::NTSTATUS ReadAtZero(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& bytesRead) override {
        bytesRead = 0;
        if (!flt::NT_SUCCESS(readStatus)) return readStatus;
        // An empty file reports end of file with zero bytes read.
        if (bytes.empty()) return flt::STATUS_END_OF_FILE;
        // Smallest of the requested length, the file size and readLimit. For example, length 4096,
        // a 512-byte file and readLimit 100 give 100, a short read.
        bytesRead = std::min<std::uint32_t>({length, static_cast<std::uint32_t>(bytes.size()), readLimit});
        std::memcpy(buffer, bytes.data(), bytesRead);
        return flt::STATUS_SUCCESS;
    }
    flt::NTSTATUS WriteAtZero(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t& bytesWritten) override {
        bytesWritten = 0;
        if (!flt::NT_SUCCESS(writeStatus)) return writeStatus;
        ++writes;
        // Grows the vector to cover the write but never shrinks it, so bytes past length stay.
        if (bytes.size() < length) bytes.resize(length);
        std::memcpy(bytes.data(), buffer, length);
        bytesWritten = length;
        return flt::STATUS_SUCCESS;
    }
    flt::PoolAllocator& Pool() override { return pool; }
    std::string ProcessName() override { return "sqlservr.exe"; }
    std::uint32_t FileObjectId() override { return 0x00C0FFEE; }
};

class CapturedDebug : public DebugSink {
public:
    std::uint32_t level = 0;
    std::vector<std::string> lines;
    // With the default level 0, no bit is enabled.
    bool Enabled(std::uint32_t bit) const noexcept override { return (level & bit) != 0; }
    void Print(std::string_view line) noexcept override { lines.emplace_back(line); }
};

}  // namespace qbx::fileform::fakes
