/*
 * Scans every argument for each of the three switches independently, so order and repetition do
 * not matter and unknown arguments are ignored. A switch matches when its first character is '-',
 * '/' or '\' and the rest equals the name, ignoring case: "/Install" and "-install" both set
 * install, but "--install" does not.
 */
#include "service/ServiceSwitches.h"

#include "service/AsciiText.h"

#include <algorithm>

namespace qbx::service {
namespace {

bool IsSwitch(std::string_view argument, std::string_view name) {
    if (argument.empty() || std::string_view("-/\\").find(argument.front()) == std::string_view::npos) return false;
    return SameTextIgnoringCase(argument.substr(1), name);
}

bool HasSwitch(std::span<const std::string_view> arguments, std::string_view name) {
    return std::any_of(arguments.begin(), arguments.end(), [name](std::string_view a) { return IsSwitch(a, name); });
}

}  // namespace

ServiceSwitches ReadSwitches(std::span<const std::string_view> arguments) {
    return ServiceSwitches{HasSwitch(arguments, "INSTALL"), HasSwitch(arguments, "UNINSTALL"),
                           HasSwitch(arguments, "SILENT")};
}

}  // namespace qbx::service
