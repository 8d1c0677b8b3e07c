#pragma once
// The service's entries of the settings file QBX.ini beside the program. Every read opens the
// file anew through the profile functions; a missing or unreadable file gives the defaults.

#include <cstdint>
#include <filesystem>
#include <string>

namespace qbx::service {

inline constexpr std::int32_t DefaultPort = 7778;

// The key texts in force: section "Keys", each defaulting to the value an installation starts with.
struct KeyTexts {
    std::string commandKey;
    std::string defaultChainKey;
    std::string derivationKey;
};

std::filesystem::path SettingsPath(const std::filesystem::path& programDirectory);

// "Lock" of section "Ctrl": locked when it is an integer other than 0.
bool ReadLocked(const std::filesystem::path& settings);

// "Port" of section "Conn"; DefaultPort when absent or not an integer.
std::int32_t ReadPort(const std::filesystem::path& settings);

KeyTexts ReadKeyTexts(const std::filesystem::path& settings);

// Sets one entry; a refused write throws ServiceError("Unable to write to <path>").
void WriteSetting(const std::filesystem::path& settings, std::string_view section, std::string_view key,
                  std::string_view value);

}  // namespace qbx::service
