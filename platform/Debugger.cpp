/*
 * Finds the TracerPid line in /proc/self/status. Anything after the field other than spaces, tabs
 * and zeros, as in "\t412", means a tracer. A missing file or missing line gives false.
 */
#include "platform/Debugger.h"

#include <fstream>
#include <string>

namespace qbx::platform {

bool IsDebuggerPresent() {
    std::ifstream status("/proc/self/status");
    const std::string field = "TracerPid:";
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) return line.find_first_not_of(" \t0", field.size()) != std::string::npos;
    }
    return false;
}

}  // namespace qbx::platform
