#pragma once
// The six driver routines: one control message each, over a connection of its own. They share
// nothing and may run on several threads at once.

#include "service/ControlPort.h"

#include <cstdint>
#include <string_view>

namespace qbx::service {

// Protection on with key; true when the driver accepted it.
bool PlugKey(ControlPort& port, std::string_view key);
// Protection off; the driver keeps the key.
bool UnplugKey(ControlPort& port);
// True when the driver answers that a key is plugged; an unreachable driver counts as unplugged.
bool QueryKeyStatus(ControlPort& port);
bool AllowExport(ControlPort& port);
bool ForbidExport(ControlPort& port);
bool SetDebugLevel(ControlPort& port, std::uint32_t level);

}  // namespace qbx::service
