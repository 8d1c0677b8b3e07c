#pragma once
// The administrator password, kept as "Password" of section "Ctrl" of the settings file: an
// Argon2id hash in libsodium's string form (PasswordHash.h), from which no code can recover the
// password. A value of the older form, HexChainEncode of "admin|" followed by the password under
// the command key, is accepted once: the first successful check replaces it by the hash. The
// empty password is never stored and never matches. The console's local check shares this code.

#include "service/ServiceSettings.h"

#include <filesystem>
#include <string_view>

namespace qbx::service {

// True exactly when password is not empty and matches the stored password. A refused write
// while an older value is replaced throws ServiceError("Unable to write to <path>").
bool CheckUserPassword(const std::filesystem::path& settings, const KeyTexts& keys, std::string_view password);

// Stores the hash of password as the new administrator password; false (nothing stored) for the
// empty password. A refused write throws ServiceError("Unable to write to <path>").
bool SetUserPassword(const std::filesystem::path& settings, std::string_view password);

// Equality of two byte strings in a time that depends on their lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace qbx::service
