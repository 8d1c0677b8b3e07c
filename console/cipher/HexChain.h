#pragma once
// The hex chain cipher: a keyed text code written as hexadecimal. It carries the console's
// commands to the service and holds the stored administrator password.

#include "KeyTexts.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace qbx::cipher {

// A pair of the hex text that is not a number; the message names it ("'$XY' is not a valid
// integer value").
class ConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// 2 + 2 * text.size() upper-case hex digits; the first pair is a fresh random byte. An empty
// key stands for `emptyKeySubstitute`; when that is empty too, no key bytes are mixed in.
std::string HexChainEncode(std::string_view text, std::string_view key,
                           std::string_view emptyKeySubstitute = DefaultChainKey);

// Throws ConvertError on a pair that is not hexadecimal or on a text without a pair after the
// first two digits.
std::string HexChainDecode(std::string_view hex, std::string_view key,
                           std::string_view emptyKeySubstitute = DefaultChainKey);

}  // namespace qbx::cipher
