/*
 * Turns argv into a CtlOptions. The first word that is not an option becomes the command and later
 * ones become its arguments, while options may come before, between or after them. Valued options
 * take the next word whatever it looks like, and "--" makes every later word an operand. The first
 * unknown option or missing value stops parsing with error set.
 */
#include "console/qbxctl/CtlOptions.h"

#include <charconv>
#include <map>

namespace qbx::console::ctl {
namespace {

using Valued = std::optional<std::string> CtlOptions::*;

// Maps each string-valued option to the member it fills, so a single branch of ParseOptions sets
// any of them.
const std::map<std::string, Valued, std::less<>> ValuedOptions{
    {"--settings", &CtlOptions::settings},
    {"--server", &CtlOptions::server},
    {"--port", &CtlOptions::port},
    {"--password-file", &CtlOptions::passwordFile},
    {"--new-password-file", &CtlOptions::newPasswordFile},
    {"--accept-fingerprint", &CtlOptions::acceptFingerprint},
};

bool ParseThreads(const std::string& text, unsigned& threads) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), threads);
    // The whole text must be a number in range: "8" passes, "8x" fails on end, and "0" and "65"
    // fail the bounds.
    return error == std::errc() && end == text.data() + text.size() && threads >= 1 && threads <= 64;
}

}  // namespace

std::optional<CtlOptions> ParseOptions(int argc, char** argv, std::string& error) {
    CtlOptions options;
    bool onlyOperands = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-", or any word not starting with "-", is an operand, so "qbxctl passwd
        // --password-file -" still works while "-x" is an option.
        if (onlyOperands || arg == "-" || arg.rfind("-", 0) != 0) {
            (options.command.empty() ? options.command : options.arguments.emplace_back()) = arg;
            continue;
        }
        if (arg == "--") {
            onlyOperands = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--yes" || arg == "-y") {
            options.yes = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--threads" || ValuedOptions.count(arg) != 0) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return std::nullopt;
            }
            // ++i consumes the value, so "--password-file -" takes "-" as its file instead of
            // treating it as an operand.
            const std::string value = argv[++i];
            if (arg != "--threads")
                options.*(ValuedOptions.find(arg)->second) = value;
            else if (!ParseThreads(value, options.threads)) {
                error = "--threads takes a number from 1 to 64";
                return std::nullopt;
            }
        } else {
            error = "unknown option " + arg;
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace qbx::console::ctl
