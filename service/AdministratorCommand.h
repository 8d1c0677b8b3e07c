#pragma once
// The administrator's commands of the service program, given as its first argument:
// --set-password, --fingerprint, --init-key, --export-key FILE, --import-key FILE.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace qbx::service {

// The exit code when the arguments name one of the commands (after running it); nothing
// otherwise. Reads standard input, writes standard output and error.
std::optional<int> RunAdministratorCommand(std::span<const std::string_view> arguments,
                                           const std::filesystem::path& programDirectory);

}  // namespace qbx::service
