#pragma once
// A temporary root folder with its run directory, for drivers whose ports are served on sockets.

#include "wire/PortDatagram.h"
#include "driver/sim/Simulator.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qbx::core::testing {

inline std::string RunDirectory(const std::string& root) { return root + wire::PortFolder; }

inline std::string MakeRoot() {
    char pattern[] = "/tmp/qbx-ports-XXXXXX";
    const std::string made = mkdtemp(pattern);
    chmod(made.c_str(), 0755);  // so that an unprivileged peer reaches the socket itself
    std::filesystem::create_directories(RunDirectory(made));
    return made;
}

inline sim::SimOptions SocketOptions(const std::string& root) {
    sim::SimOptions options;
    options.RunDirectory = RunDirectory(root);
    return options;
}

// Made before the simulator that serves sockets in it; a fixture derives from it first.
struct TemporaryRoot {
    TemporaryRoot() { setenv("QBX_ROOT", root_.c_str(), 1); }
    ~TemporaryRoot() { std::filesystem::remove_all(root_); }
    std::string root_ = MakeRoot();
};

}  // namespace qbx::core::testing
