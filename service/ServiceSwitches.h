#pragma once
// The command-line switches of the service program: install, uninstall and silent, each after a
// "-", "/" or "\" and in any case, anywhere on the command line.

#include <span>
#include <string_view>

namespace qbx::service {

struct ServiceSwitches {
    bool install = false;
    bool uninstall = false;
    bool silent = false;
};

ServiceSwitches ReadSwitches(std::span<const std::string_view> arguments);

}  // namespace qbx::service
