#pragma once
// The service's entries of the settings file QBX.ini beside the program. Every read opens the
// file anew through the profile functions; a missing or unreadable file gives the defaults.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

namespace qbx::service {

inline constexpr std::int32_t DefaultPort = 7778;

// The key texts in force: section "Keys", each defaulting to the value an installation starts with.
struct KeyTexts {
    std::string commandKey;
    std::string defaultChainKey;
    std::string derivationKey;
};

std::filesystem::path SettingsPath(const std::filesystem::path& programDirectory);

// A settings file that group or others may read or write gets mode 0600; the change is reported
// on `report`. Nothing happens to a missing file.
void RepairSettingsMode(const std::filesystem::path& settings, std::ostream& report);

// "Lock" of section "Ctrl": locked when it is an integer other than 0.
bool ReadLocked(const std::filesystem::path& settings);

// "Port" of section "Conn"; DefaultPort when absent or not an integer.
std::int32_t ReadPort(const std::filesystem::path& settings);

KeyTexts ReadKeyTexts(const std::filesystem::path& settings);

// "Tls" of section "Conn": the command interface speaks TLS unless an administrator wrote 0.
bool ReadTlsEnabled(const std::filesystem::path& settings);

// Without TLS the command interface listens on this address only.
inline constexpr std::string_view PlainListenAddress = "127.0.0.1";

// Limits of the command interface, section "Conn": "MaxConnections" (256),
// "MaxConnectionsPerAddress" (32) and "RequestTimeLimit" in seconds (10). Values below 1 count
// as absent.
struct HttpLimits {
    unsigned maxConnections;
    unsigned maxConnectionsPerAddress;
    std::chrono::milliseconds requestTimeLimit;
};
HttpLimits ReadHttpLimits(const std::filesystem::path& settings);

// Sets one entry; a file that does not exist yet is made with mode 0600 (it holds the password's
// hash). A refused write throws ServiceError("Unable to write to <path>").
void WriteSetting(const std::filesystem::path& settings, std::string_view section, std::string_view key,
                  std::string_view value);

}  // namespace qbx::service
