#include "HexChain.h"

#include "HexText.h"

#include <random>

namespace qbx::cipher {
namespace {

// Key positions run 1..k and wrap to 1; `position` is 0 before the first byte.
class KeyCursor {
public:
    KeyCursor(std::string_view key, std::string_view emptyKeySubstitute)
        : key_(key.empty() ? emptyKeySubstitute : key) {}

    // A key and substitute both empty (settings can say so) mix in no key bytes.
    std::uint8_t Next() noexcept {
        if (key_.empty()) return 0;
        position_ = position_ < key_.size() ? position_ + 1 : 1;
        return static_cast<std::uint8_t>(key_[position_ - 1]);
    }

private:
    std::string_view key_;
    std::size_t position_ = 0;
};

// Each thread draws from its own generator, seeded once from the system's entropy source, so
// two calls in the same instant do not repeat the first byte.
std::uint8_t RandomByte() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(generator));
}

int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The number written by one pair (or a lone last digit); an empty or non-hex pair is an error.
std::uint8_t PairValue(std::string_view pair) {
    const auto invalid = [pair] { return ConvertError("'$" + std::string(pair) + "' is not a valid integer value"); };
    if (pair.empty()) throw invalid();
    int value = 0;
    for (char c : pair) {
        const int digit = HexValue(c);
        if (digit < 0) throw invalid();
        value = value * 16 + digit;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

std::string HexChainEncode(std::string_view text, std::string_view key, std::string_view emptyKeySubstitute) {
    KeyCursor cursor(key, emptyKeySubstitute);
    std::uint8_t chain = RandomByte();
    std::string hex;
    hex.reserve(2 + 2 * text.size());
    AppendHexByte(hex, chain);
    for (char c : text) {
        const auto sum = static_cast<std::uint8_t>((static_cast<std::uint8_t>(c) + chain) % 255);
        chain = static_cast<std::uint8_t>(sum ^ cursor.Next());
        AppendHexByte(hex, chain);
    }
    return hex;
}

std::string HexChainDecode(std::string_view hex, std::string_view key, std::string_view emptyKeySubstitute) {
    KeyCursor cursor(key, emptyKeySubstitute);
    int chain = PairValue(hex.substr(0, 2));
    std::string text;
    std::size_t position = 2;  // 0-based; the loop runs at least once and ends once the next pair
                               // would start at or after the last digit
    do {
        const std::uint8_t cipherByte = PairValue(position < hex.size() ? hex.substr(position, 2) : std::string_view{});
        const int c = cipherByte ^ cursor.Next();
        text += static_cast<char>(c <= chain ? c + 255 - chain : c - chain);
        chain = cipherByte;
        position += 2;
    } while (position + 1 < hex.size());
    return text;
}

}  // namespace qbx::cipher
