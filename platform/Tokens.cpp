/*
 * Turns any byte string into a token without blanks or line breaks and back, and joins tokens into
 * a line with single blanks. EncodeToken writes each control byte, the blank, DEL and '%' as "%"
 * plus two uppercase hex digits, and writes the empty text as the lone "%". DecodeToken accepts
 * only that exact form, so DecodeLine refuses any line that EncodeLine could not have written.
 */
#include "platform/Tokens.h"

namespace qbx::platform {
namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

// Bytes 0x80 and above pass through unescaped; only controls, the blank, DEL and '%' are escaped.
bool NeedsEscape(unsigned char c) { return c <= 0x20 || c == 0x7F || c == '%'; }

// Only uppercase digits are accepted, as HexDigits writes them, so "%0a" does not decode.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string EncodeToken(std::string_view text) {
    // The empty text cannot be an empty token, because DecodeLine reads an empty token as a
    // doubled or trailing blank.
    if (text.empty()) return "%";
    std::string token;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (NeedsEscape(byte)) {
            token += '%';
            // For example a blank (0x20) becomes "%20" and a line feed becomes "%0A".
            token += HexDigits[byte >> 4];
            token += HexDigits[byte & 0x0F];
        } else {
            token += c;
        }
    }
    return token;
}

std::optional<std::string> DecodeToken(std::string_view token) {
    if (token == "%") return std::string();
    if (token.empty()) return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < token.size(); ++i) {
        // A raw byte that EncodeToken would have escaped makes the whole token invalid.
        if (NeedsEscape(static_cast<unsigned char>(token[i])) && token[i] != '%') return std::nullopt;
        if (token[i] != '%') {
            text += token[i];
            continue;
        }
        // Two hex digits must follow, so a trailing "%" or "%4" is rejected.
        if (i + 2 >= token.size()) return std::nullopt;
        const int high = HexValue(token[i + 1]);
        const int low = HexValue(token[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        text += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return text;
}

std::string EncodeLine(const std::vector<std::string>& texts) {
    std::string line;
    for (const std::string& text : texts) {
        if (!line.empty()) line += ' ';
        line += EncodeToken(text);
    }
    return line;
}

std::optional<std::vector<std::string>> DecodeLine(std::string_view line) {
    std::vector<std::string> texts;
    while (!line.empty()) {
        const std::size_t end = line.find(' ');
        std::optional<std::string> text = DecodeToken(line.substr(0, end));
        if (!text) return std::nullopt;
        texts.push_back(std::move(*text));
        line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
        // A line ending in a blank leaves an empty last token, which is rejected here; a leading
        // or doubled blank fails in DecodeToken. The empty line decodes to no texts, just as
        // EncodeLine writes an empty vector.
        if (end != std::string_view::npos && line.empty()) return std::nullopt;
    }
    return texts;
}

}  // namespace qbx::platform
