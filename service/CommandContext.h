#pragma once
// What the command handler works with. Set up once at start-up; afterwards only the throttle
// changes (under its own lock), so any number of request threads may share it.

#include "secret/Secret.h"
#include "service/ControlPort.h"
#include "service/PasswordThrottle.h"
#include "service/ServiceSettings.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace qbx::service {

struct CommandContext {
    ControlPort& port;
    std::filesystem::path settings;
    KeyTexts keys;
    secret::Secret dataKey;
    std::filesystem::path keyMaterial;
    PasswordThrottle& throttle;
    std::function<void(std::chrono::milliseconds)> wait;  // on the request's thread
    std::function<void(std::string_view line)> journal;   // one line, without its line break
};

}  // namespace qbx::service
