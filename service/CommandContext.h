#pragma once
// What the command handler works with. Set up once at start-up, only read afterwards, so any
// number of request threads may share it.

#include "service/ControlPort.h"
#include "service/ServiceSettings.h"

#include <filesystem>
#include <string>

namespace qbx::service {

struct CommandContext {
    ControlPort& port;
    std::filesystem::path settings;
    KeyTexts keys;
    std::string dataKey;
    std::filesystem::path keyMaterial;
};

}  // namespace qbx::service
