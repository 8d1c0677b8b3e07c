#pragma once
// The logical sector size of the block device a folder lies on, at least 512 (also for file
// systems without a block device).

#include <cstdint>
#include <string>

namespace qbx::fuse {

std::uint32_t UnderlyingSectorSize(const std::string& folder) noexcept;

}  // namespace qbx::fuse
