#pragma once
// Text to a 32-bit integer as the command interface reads numbers: leading blanks skipped, an
// optional sign, then decimal digits, or hexadecimal digits after "$" or "0x" (which name the
// 32 bits themselves, so $FFFFFFFF is -1).

#include <cstdint>
#include <string_view>

namespace qbx::service {

// Throws cipher::ConvertError("'<text>' is not a valid integer value") for anything else.
std::int32_t StrToInt(std::string_view text);

}  // namespace qbx::service
