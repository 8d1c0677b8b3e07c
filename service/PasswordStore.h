#pragma once
// The administrator password, kept as "Password" of section "Ctrl" of the settings file:
// HexChainEncode of "admin|" followed by the password, under the command key.

#include "service/ServiceSettings.h"

#include <filesystem>
#include <string_view>

namespace qbx::service {

// True exactly when a stored password exists, decodes, and equals password byte for byte once
// its first six characters are dropped. The comparison takes the same time wherever the texts
// differ.
bool CheckUserPassword(const std::filesystem::path& settings, const KeyTexts& keys, std::string_view password);

// Stores password as the new administrator password; returns true. A refused write throws
// ServiceError("Unable to write to <path>").
bool SetUserPassword(const std::filesystem::path& settings, const KeyTexts& keys, std::string_view password);

// Equality of two byte strings in a time that depends on their lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace qbx::service
