/*
 * Each byte indexes a 16-digit table twice, high nibble then low, so 0xA0 gives "A0".
 */
#include "HexText.h"

namespace qbx::cipher {

void AppendHexByte(std::string& out, std::uint8_t byte) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    out += Digits[byte >> 4];
    out += Digits[byte & 0x0F];
}

std::string BytesToHex(std::string_view bytes) {
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (char c : bytes) AppendHexByte(hex, static_cast<std::uint8_t>(c));
    return hex;
}

}  // namespace qbx::cipher
