#pragma once
// The file an open has just produced, as the header test and the in-place encipherment see it:
// every operation goes through the filter platform from the driver's own instance, below its
// own callbacks, and never moves the file's current byte offset.

#include "Driver.h"
#include "driver/fileform/HeaderFile.h"

namespace qbx::core {

class FltHeaderFile final : public fileform::HeaderFile {
public:
    FltHeaderFile(Driver& driver, const flt::FltObjects& objects) noexcept : driver_(driver), objects_(objects) {}

    bool SectorSize(std::uint32_t& sectorSize) override;
    flt::NTSTATUS QueryStandardInfo(std::uint64_t& endOfFile, bool& directory) override;
    flt::NTSTATUS ReadAtZero(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& bytesRead) override;
    flt::NTSTATUS WriteAtZero(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t& bytesWritten) override;
    flt::PoolAllocator& Pool() override;
    std::string ProcessName() override;
    std::uint32_t FileObjectId() override;

private:
    static constexpr std::uint32_t AtZero =
        flt::FLTFL_IO_OPERATION_NON_CACHED | flt::FLTFL_IO_OPERATION_DO_NOT_UPDATE_BYTE_OFFSET;

    Driver& driver_;
    flt::FltObjects objects_;
};

}  // namespace qbx::core
