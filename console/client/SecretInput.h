#pragma once
// Reads a secret without showing it: from a file (its first line), or from the terminal with
// echo off. Never from the command line, where other users could see it. Secrets are held in
// storage that is zeroed when done. Also asks plain
// questions on the terminal.

#include "secret/Secret.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qbx::console {

std::optional<secret::Secret> ReadSecretFile(const std::filesystem::path& file);

// Prompts on the controlling terminal; nothing when there is none.
std::optional<secret::Secret> AskSecret(std::string_view prompt);

// The same with the answer shown as it is typed, for questions that are no secret.
std::optional<std::string> AskLine(std::string_view prompt);

}  // namespace qbx::console
