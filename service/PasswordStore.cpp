#include "service/PasswordStore.h"

#include "console/cipher/HexChain.h"
#include "platform/Profile.h"

#include <algorithm>
#include <string>

namespace qbx::service {
namespace {

constexpr std::string_view StoredPrefix = "admin|";

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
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
    const std::string stored = platform::ReadProfileString(settings, "Ctrl", "Password", "");
    if (stored.empty()) return false;
    std::string decoded;
    try {
        decoded = cipher::HexChainDecode(stored, keys.commandKey, keys.defaultChainKey);
    } catch (const cipher::ConvertError&) {
        return false;
    }
    // Whatever six characters come first stand for the prefix; they are not checked.
    const std::string_view rest = std::string_view(decoded).substr(std::min(decoded.size(), StoredPrefix.size()));
    return ConstantTimeEqual(rest, password);
}

bool SetUserPassword(const std::filesystem::path& settings, const KeyTexts& keys, std::string_view password) {
    const std::string stored = std::string(StoredPrefix) + std::string(password);
    WriteSetting(settings, "Ctrl", "Password", cipher::HexChainEncode(stored, keys.commandKey, keys.defaultChainKey));
    return true;
}

}  // namespace qbx::service
