#pragma once
// Profile (INI) files: one value per call, every call opens the file anew.
//
// Reading: sections and keys are matched without regard to ASCII case; the first section of a
// name and the first key of a name in it win over later duplicates; keys and values lose their
// surrounding blanks, and a value its one pair of surrounding quotes ('...' or "..."); a value
// is cut to ProfileReadLimit characters; lines beginning with ";" are comments; a missing or
// unreadable file reads as empty. Text is UTF-8.
//
// Writing: sets one key, keeping every other line of the file as it was; a new key goes after
// the last entry of its section, a new section to the end of the file. The file is replaced
// atomically under a lock, so writers in several processes lose nothing and a reader never
// sees a part of a file; it keeps its permissions. A refused write fails with the error
// "Unable to write to <path>".

#include "platform/Result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbx::platform {

inline constexpr std::size_t ProfileReadLimit = 2047;

std::string ReadProfileString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                              std::string_view defaultValue);

// Decimal text, or hexadecimal after "0x", "0X" or "$", optionally signed; anything that is not
// such an integer of 32 bits counts as absent and gives defaultValue.
std::int32_t ReadProfileInteger(const std::filesystem::path& file, std::string_view section, std::string_view key,
                                std::int32_t defaultValue);

// The keys of the first section of that name, in file order, each name once (first spelling).
std::vector<std::string> ReadProfileKeys(const std::filesystem::path& file, std::string_view section);

// The sections in file order, each name once (first spelling).
std::vector<std::string> ReadProfileSections(const std::filesystem::path& file);

// Keys and sections that would change the file's structure (a line break, "=" in a key, "]" in
// a section, an empty name) and values with a line break are refused like any failed write.
Status WriteProfileString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                          std::string_view value);

// Like WriteProfileString, but only when the key is not in the section yet; decided under the
// file's lock, so of several processes adding one key at once exactly one succeeds.
Status AddProfileString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                        std::string_view value);

// Text to integer by the rule of ReadProfileInteger.
std::optional<std::int32_t> ParseProfileInteger(std::string_view text);

}  // namespace qbx::platform
