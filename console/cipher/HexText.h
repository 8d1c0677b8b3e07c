#pragma once
// Bytes written as hexadecimal text: two upper-case digits per byte, most significant first.

#include <cstdint>
#include <string>
#include <string_view>

namespace qbx::cipher {

std::string BytesToHex(std::string_view bytes);

// Appends one byte as two upper-case hex digits.
void AppendHexByte(std::string& out, std::uint8_t byte);

}  // namespace qbx::cipher
