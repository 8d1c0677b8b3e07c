/*
 * Creates, writes and reads the two key texts. GenerateKeyMaterial fills both from getrandom at
 * their full limits. FormatKeyMaterial writes each text as an uppercase hex line, and
 * ParseKeyMaterial takes the lines back in the same order and refuses anything else.
 */
#include "service/KeyMaterial.h"

#include "platform/FileUpdate.h"
#include "service/AsciiText.h"
#include "service/ServiceError.h"

#include <sys/random.h>

#include <cerrno>

namespace qbx::service {
namespace {

constexpr std::string_view PrimaryName = "PrimaryKeyText=";
constexpr std::string_view SecondaryName = "SecondaryKeyText=";
constexpr std::string_view HexDigits = "0123456789ABCDEF";

secret::Secret RandomKeyText(std::size_t length) {
    secret::Secret text;
    text.Resize(length);
    std::size_t filled = 0;
    while (filled < length) {
        // getrandom may return fewer bytes than asked or be interrupted, so the loop continues
        // from where it stopped.
        const ssize_t got = ::getrandom(text.Data() + filled, length - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw ServiceError("cannot draw key material: " + platform::SystemErrorText(errno));
        filled += static_cast<std::size_t>(got);
    }
    for (std::size_t i = 0; i < length; ++i)
        text.Data()[i] = static_cast<char>(static_cast<unsigned char>(text.Data()[i]) | 1u);
    return text;
}

std::optional<secret::Secret> HexToBytes(std::string_view hex) {
    // An odd count cannot form whole bytes; an empty hex text gives an empty secret, which the
    // callers accept.
    if (hex.size() % 2 != 0) return std::nullopt;
    secret::Secret bytes;
    bytes.Resize(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexDigitValue(hex[i]);
        const int low = HexDigitValue(hex[i + 1]);
        // A negative digit value rejects the whole text.
        if (high < 0 || low < 0) return std::nullopt;
        bytes.Data()[i / 2] = static_cast<char>(high * 16 + low);
    }
    return bytes;
}

void AppendLine(secret::Secret& text, std::string_view name, const secret::Secret& value) {
    text.Append(name);
    for (const char c : value.View()) {
        const auto byte = static_cast<unsigned char>(c);
        // Byte 0xA7 gives the pair "A7"; every byte becomes two characters, so a 40-byte text
        // takes 80 digits.
        const char pair[2] = {HexDigits[byte >> 4], HexDigits[byte & 15]};
        text.Append(std::string_view(pair, 2));
    }
    text.Append("\n");
}

// The text of one "Name=HEX" line at the front of text, which then loses that line.
std::optional<secret::Secret> TakeLine(std::string_view& text, std::string_view name, std::size_t limit) {
    const std::size_t end = text.find('\n');
    // The line must end with a newline; the value runs from after the name up to that newline.
    if (end == std::string_view::npos || !text.starts_with(name)) return std::nullopt;
    std::optional<secret::Secret> value = HexToBytes(text.substr(name.size(), end - name.size()));
    text.remove_prefix(end + 1);
    // The line is consumed even when the value fails, but a failure still gives nothing.
    if (value && value->Size() > limit) return std::nullopt;
    return value;
}

}  // namespace

KeyMaterial GenerateKeyMaterial() {
    return KeyMaterial{RandomKeyText(PrimaryKeyTextLimit), RandomKeyText(SecondaryKeyTextLimit)};
}

secret::Secret FormatKeyMaterial(const KeyMaterial& material) {
    secret::Secret text;
    AppendLine(text, PrimaryName, material.primaryKeyText);
    AppendLine(text, SecondaryName, material.secondaryKeyText);
    return text;
}

std::optional<KeyMaterial> ParseKeyMaterial(std::string_view text) {
    std::optional<secret::Secret> primary = TakeLine(text, PrimaryName, PrimaryKeyTextLimit);
    std::optional<secret::Secret> secondary =
        primary ? TakeLine(text, SecondaryName, SecondaryKeyTextLimit) : std::nullopt;
    // Any text left after the second line makes the whole form invalid.
    if (!secondary || !text.empty()) return std::nullopt;
    return KeyMaterial{std::move(*primary), std::move(*secondary)};
}

}  // namespace qbx::service
