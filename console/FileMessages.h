#pragma once
// The texts of the offline file operations, from the message table: each names the file as
// OpenFile + "[ " + path + " ]" followed by the reason; and the key of each file state's text.

#include "console/FileHeader.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qbx::console {

std::string OpenFailureText(const std::filesystem::path& file);
std::string InUseText(const std::filesystem::path& file, const std::vector<pid_t>& holders);
std::string InUseUnknownText(const std::filesystem::path& file);
std::string AttachedText(const std::filesystem::path& file);

// "idde" (plain), "iden" (enciphered) or "idoh" (unrecognised).
std::string_view StateKey(FileState state);

}  // namespace qbx::console
