#pragma once
// The mounts this process sees (/proc/self/mountinfo).

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace qbx::platform {

// Devices of the mounts whose file-system type is fileSystemType ("fuse.NAME" for a FUSE file
// system of subtype NAME); files under such a mount carry its device.
std::vector<dev_t> MountDevicesOfType(std::string_view fileSystemType);

}  // namespace qbx::platform
