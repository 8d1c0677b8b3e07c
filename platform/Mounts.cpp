/*
 * Reads the mount table line by line and collects the device number of each mount whose type
 * matches.
 */
#include "platform/Mounts.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace qbx::platform {

// A line: id parent major:minor root mount-point options [optional fields...] - type source ...
std::vector<dev_t> MountDevicesOfType(std::string_view fileSystemType) {
    std::vector<dev_t> devices;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, field;
        fields >> id >> parent >> device;
        // The optional fields vary in count, so words are skipped up to the "-" separator; the
        // word after it is the type.
        while (fields >> field && field != "-") {
        }
        std::string type;
        unsigned major = 0, minor = 0;
        // A device field that does not parse as two numbers leaves that mount out.
        if (fields >> type && type == fileSystemType && std::sscanf(device.c_str(), "%u:%u", &major, &minor) == 2)
            devices.push_back(makedev(major, minor));
    }
    return devices;
}

}  // namespace qbx::platform
