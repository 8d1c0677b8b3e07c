#pragma once
// Reads a secret without showing it: from a file (its first line), or from the terminal with
// echo off. Never from the command line, where other users could see it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qbx::console {

std::optional<std::string> ReadSecretFile(const std::filesystem::path& file);

// Prompts on the controlling terminal; nothing when there is none.
std::optional<std::string> AskSecret(std::string_view prompt);

}  // namespace qbx::console
