/*
 * Finds the device number of the folder's file system and reads the logical block size from sysfs
 * for that device, or for its parent disk when the device is a partition. Any failure or smaller
 * value gives 512.
 */
#include "driver/fuse/SectorSize.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>

namespace qbx::fuse {

namespace {

constexpr std::uint32_t MinimumSector = 512;

bool ReadNumber(const std::string& file, std::uint32_t& value) {
    std::ifstream in(file);
    return static_cast<bool>(in >> value);
}

}  // namespace

std::uint32_t UnderlyingSectorSize(const std::string& folder) noexcept {
    struct stat attributes {};
    if (::stat(folder.c_str(), &attributes) != 0) return MinimumSector;
    const std::string device =
        "/sys/dev/block/" + std::to_string(major(attributes.st_dev)) + ":" + std::to_string(minor(attributes.st_dev));
    std::uint32_t size = 0;
    // A partition has no queue of its own: its disk's is one level up.
    if (!ReadNumber(device + "/queue/logical_block_size", size))
        ReadNumber(device + "/../queue/logical_block_size", size);
    // No sysfs entry leaves size at 0, which gives 512; a disk with 4096-byte sectors gives 4096.
    return std::max(size, MinimumSector);
}

}  // namespace qbx::fuse
