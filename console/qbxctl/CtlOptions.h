#pragma once
// qbxctl's command line: one command with its arguments, options anywhere.

#include <optional>
#include <string>
#include <vector>

namespace qbx::console::ctl {

struct CtlOptions {
    std::string command;
    std::vector<std::string> arguments;
    std::optional<std::string> settings;
    std::optional<std::string> server;
    std::optional<std::string> port;
    std::optional<std::string> passwordFile;     // "-": standard input
    std::optional<std::string> newPasswordFile;  // "-": standard input
    std::optional<std::string> acceptFingerprint;
    unsigned threads = 4;
    bool yes = false;
    bool json = false;
    bool help = false;
};

// Nothing, with error set, for an unknown option or one without its value.
std::optional<CtlOptions> ParseOptions(int argc, char** argv, std::string& error);

}  // namespace qbx::console::ctl
