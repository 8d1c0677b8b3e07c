#pragma once
// What the header test and the in-place encipherment need from the file an open has just
// produced. Each filter host implements it on its own I/O path; reads and writes bypass the
// cache and the filter's own callbacks, and never move the file's current byte offset.

#include "driver/flt/NtStatus.h"
#include "driver/flt/Pool.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qbx::fileform {

class HeaderFile {
public:
    virtual ~HeaderFile() = default;

    // Sector size of the file's volume (at least 512); false when the volume has no record.
    virtual bool SectorSize(std::uint32_t& sectorSize) = 0;
    virtual flt::NTSTATUS QueryStandardInfo(std::uint64_t& endOfFile, bool& directory) = 0;
    virtual flt::NTSTATUS ReadAtZero(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& bytesRead) = 0;
    virtual flt::NTSTATUS WriteAtZero(const std::uint8_t* buffer, std::uint32_t length,
                                      std::uint32_t& bytesWritten) = 0;
    virtual flt::PoolAllocator& Pool() = 0;

    // For debug lines: the requesting process's name and the file object's identity.
    virtual std::string ProcessName() = 0;
    virtual std::uint32_t FileObjectId() = 0;
};

// The driver's debug-level gate.
class DebugSink {
public:
    virtual ~DebugSink() = default;
    virtual bool Enabled(std::uint32_t level) const noexcept = 0;
    virtual void Print(std::string_view line) noexcept = 0;
};

}  // namespace qbx::fileform
