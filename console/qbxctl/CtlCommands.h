#pragma once
// Every action of the console's windows as a qbxctl command.

#include "console/qbxctl/CtlSession.h"

#include <string_view>

namespace qbx::console::ctl {

struct CtlCommand {
    std::string_view name;
    std::string_view synopsis;  // after "qbxctl NAME"
    std::string_view help;      // what it does, its output and exit codes
    int (*run)(Session& session);
    std::size_t minArguments;
    std::size_t maxArguments;
};

// Nothing when there is no command of that name.
const CtlCommand* FindCommand(std::string_view name);
const std::vector<CtlCommand>& Commands();

}  // namespace qbx::console::ctl
