#include "service/DriverLink.h"

namespace qbx::service {

bool PlugKey(ControlPort& port, std::string_view key) { return port.Send(BuildKeyPluggedMessage(key), {}); }

bool UnplugKey(ControlPort& port) { return port.Send(BuildControlMessage(ControlOperation::KeyUnplugged), {}); }

bool QueryKeyStatus(ControlPort& port) {
    std::uint8_t plugged = 0;
    // The send's own result says nothing more: a failed send leaves the byte at 0.
    (void)port.Send(BuildControlMessage(ControlOperation::CheckKeyStatus), std::span<std::uint8_t>(&plugged, 1));
    return plugged != 0;
}

bool AllowExport(ControlPort& port) { return port.Send(BuildControlMessage(ControlOperation::CanOutSet), {}); }

bool ForbidExport(ControlPort& port) { return port.Send(BuildControlMessage(ControlOperation::CanOutClr), {}); }

bool SetDebugLevel(ControlPort& port, std::uint32_t level) { return port.Send(BuildSetDebugMessage(level), {}); }

}  // namespace qbx::service
