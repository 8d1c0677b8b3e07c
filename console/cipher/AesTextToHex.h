#pragma once

#include <string>
#include <string_view>

namespace qbx::cipher {

// The text's length as a 32-bit little-endian number, then the text enciphered with AES-128 in
// 16-byte blocks (the last one padded with zero bytes), all as hex: 8 + 32 * ceil(n / 16) digits.
// The key is the first 16 bytes of the key text, padded with zero bytes.
std::string AesTextToHex(std::string_view text, std::string_view key);

}  // namespace qbx::cipher
