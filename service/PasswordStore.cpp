/*
 * Checks and sets the administrator password in the settings file. A stored value with the
 * Argon2id prefix is verified by PasswordHash. Any other non-empty value is decoded as the older
 * hex chain form and, when it matches, is rewritten as a hash through SetUserPassword.
 */
#include "service/PasswordStore.h"

#include "console/cipher/HexChain.h"
#include "platform/Profile.h"
#include "secret/Secret.h"
#include "service/PasswordHash.h"

#include <algorithm>
#include <string>

namespace qbx::service {
namespace {

constexpr std::string_view OlderFormPrefix = "admin|";

// The older form: whatever six characters come first stand for the prefix; they are not checked.
bool MatchesOlderForm(std::string_view stored, const KeyTexts& keys, std::string_view password) {
    std::string decoded;
    try {
        decoded = cipher::HexChainDecode(stored, keys.commandKey, keys.defaultChainKey);
    } catch (const cipher::ConvertError&) {
        return false;
    }
    const secret::Secret text = secret::Secret::Take(decoded);
    // The first six decoded characters are dropped; a decoded text shorter than that leaves an
    // empty string, which never equals the non-empty password the caller passes.
    return ConstantTimeEqual(text.View().substr(std::min(text.Size(), OlderFormPrefix.size())), password);
}

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    // Unequal lengths already mark a difference, yet the loop still runs over the longer length
    // and pads the shorter with zeros, so "ab" against "abc" takes three steps and fails.
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    const std::size_t length = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < length; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

bool CheckUserPassword(const std::filesystem::path& settings, const KeyTexts& keys, std::string_view password) {
    if (password.empty()) return false;
    const std::string stored = platform::ReadProfileString(settings, "Ctrl", "Password", "");
    if (stored.empty()) return false;
    if (stored.starts_with(PasswordHashPrefix)) return VerifyPasswordHash(stored, password);
    if (!MatchesOlderForm(stored, keys, password)) return false;
    SetUserPassword(settings, password);
    return true;
}

bool SetUserPassword(const std::filesystem::path& settings, std::string_view password) {
    if (password.empty()) return false;
    WriteSetting(settings, "Ctrl", "Password", HashPassword(password));
    return true;
}

}  // namespace qbx::service
