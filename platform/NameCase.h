#pragma once
// File names matched without regard to ASCII case, as the system's programs expect of the folder
// beside them ("Lang" and "lang", "ENGLISH.ini" and "english.ini" name the same entry).

#include <filesystem>
#include <string_view>

namespace qbx::platform {

// folder/name when that entry exists or when no entry of folder matches name without regard to
// case; otherwise the matching entry (the first by byte order when several do).
std::filesystem::path FindIgnoringCase(const std::filesystem::path& folder, std::string_view name);

}  // namespace qbx::platform
