#pragma once
// DES-ECB over byte strings under a key text: the same cipher and block order as the filter's
// data cipher, so files enciphered here and by the filter are the same bytes. Reentrant: every
// call builds its own schedule.

#include <string>
#include <string_view>

namespace qbx::cipher {

// The key is the first 8 bytes of the key text, padded with NUL bytes. The data is padded with
// NUL bytes to a whole number of blocks.
std::string DesEncryptString(std::string_view data, std::string_view key);

// Deciphers the whole blocks only; 1 to 7 trailing bytes are dropped. Padding is not removed.
std::string DesDecryptString(std::string_view data, std::string_view key);

}  // namespace qbx::cipher
