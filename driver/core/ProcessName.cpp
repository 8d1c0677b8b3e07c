/*
 * Finds where process objects keep their image name by locating "System" in the System process's
 * own object. Names are then read from that offset in any process object.
 */
#include "ProcessName.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace qbx::core {

std::uint32_t FindImageNameOffset(std::span<const std::uint8_t> systemProcessObject) noexcept {
    constexpr std::string_view system = "System";
    // The scan stops at 12288 bytes or where "System" no longer fits in the span; the first match
    // wins.
    for (std::size_t offset = 0; offset < ImageNameScanBytes && offset + system.size() <= systemProcessObject.size();
         ++offset) {
        if (std::memcmp(systemProcessObject.data() + offset, system.data(), system.size()) == 0)
            return static_cast<std::uint32_t>(offset);
    }
    return 0;
}

void ProcessNameAt(std::span<const std::uint8_t> processObject, std::uint32_t imageNameOffset,
                   char (&name)[ProcessNameBytes]) noexcept {
    std::memset(name, 0, sizeof name);
    // Offset 0 doubles as "not found", so a name kept at offset 0 could never be read.
    if (imageNameOffset == 0 || imageNameOffset >= processObject.size()) {
        std::memcpy(name, "???", 3);
        return;
    }
    const std::size_t available = std::min(processObject.size() - imageNameOffset, ProcessNameBytes - 1);
    // The copy stops at a NUL, at 15 bytes or at the object's end; the memset supplies the
    // terminator.
    for (std::size_t i = 0; i < available && processObject[imageNameOffset + i] != 0; ++i)
        name[i] = static_cast<char>(processObject[imageNameOffset + i]);
}

}  // namespace qbx::core
