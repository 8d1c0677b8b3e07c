/*
 * Adapts the header-test interface to the filter platform for one open. Each call reaches the
 * manager, filter and debug gate through the driver's Records(), so these calls are usable only
 * while the driver is loaded. Reads and writes are non-cached, start at offset 0 and leave the
 * byte offset alone. The sector size comes from the volume record.
 */
#include "FltHeaderFile.h"

#include "QueryStandardInfo.h"

namespace qbx::core {

bool FltHeaderFile::SectorSize(std::uint32_t& sectorSize) {
    RecordServices records = driver_.Records();
    flt::ContextRef<VolumeContext> volume;
    // With no volume record the size is unknown; false tells the caller so, and sectorSize is left
    // unchanged.
    if (!flt::NT_SUCCESS(flt::GetVolumeContext(records.Manager, records.Filter, *objects_.Volume, volume)))
        return false;
    sectorSize = volume->SectorSize;
    return true;
}

flt::NTSTATUS FltHeaderFile::QueryStandardInfo(std::uint64_t& endOfFile, bool& directory) {
    flt::FileStandardInformation information;
    const flt::NTSTATUS status = core::QueryStandardInfo(driver_.Records().Manager, objects_, information);
    if (flt::NT_SUCCESS(status)) {
        // The outputs are written only on success; on failure the caller's values stay as they
        // were.
        endOfFile = static_cast<std::uint64_t>(information.EndOfFile);
        directory = information.Directory;
    }
    return status;
}

flt::NTSTATUS FltHeaderFile::ReadAtZero(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& bytesRead) {
    return driver_.Records().Manager.ReadFile(*objects_.Instance, *objects_.FileObject, 0, length, buffer, AtZero,
                                              bytesRead);
}

flt::NTSTATUS FltHeaderFile::WriteAtZero(const std::uint8_t* buffer, std::uint32_t length,
                                         std::uint32_t& bytesWritten) {
    return driver_.Records().Manager.WriteFile(*objects_.Instance, *objects_.FileObject, 0, length, buffer, AtZero,
                                               bytesWritten);
}

flt::PoolAllocator& FltHeaderFile::Pool() { return driver_.Records().Manager.AlignedPool(*objects_.Instance); }

// Copies the fixed 16-byte name into a std::string, which stops at the NUL.
std::string FltHeaderFile::ProcessName() {
    char name[ProcessNameBytes];
    driver_.GetProcessName(name);
    return name;
}

std::uint32_t FltHeaderFile::FileObjectId() { return driver_.Records().Manager.FileObjectId(*objects_.FileObject); }

}  // namespace qbx::core
