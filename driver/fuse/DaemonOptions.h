#pragma once
// The daemon's command line, as the driver's service registration holds it:
//   QBXFlt --attach DIR [--attach DIR ...] [--direct-io] [--threads N] [--stop-timeout SECONDS]
//          [--splice-read] [--splice-write] [--clone-fd] [--no-passthrough] [--ring-threads N] [--no-ring]
//          [--sqlserver-exe PATH ...] [--sqlserver-user NAME ...]

#include "driver/fuse/EngineOptions.h"

#include <chrono>
#include <span>
#include <string>
#include <vector>

namespace qbx::fuse {

struct DaemonOptions {
    std::vector<std::string> folders;
    EngineOptions engine;
    // How long a stop waits for files still open on an attached folder before cutting them off.
    std::chrono::milliseconds stopGrace{5000};
    // The trusted SQL Server executables; the default one when none is given.
    std::vector<std::string> sqlServerExecutables;
    // The service accounts the database server runs as; the default one when none is given.
    std::vector<std::string> sqlServerUsers;
    // --help: print DaemonUsage and do nothing else.
    bool help = false;
};

extern const char* const DaemonUsage;

// False, with the reason in error, for a command line that cannot be used.
bool ParseDaemonOptions(std::span<const char* const> arguments, DaemonOptions& options, std::string& error);

}  // namespace qbx::fuse
