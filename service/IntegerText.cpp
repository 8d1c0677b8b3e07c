/*
 * Parses a number for the command interface by stripping leading blanks and handing the rest to
 * the profile integer parser, turning any refusal into a conversion error.
 */
#include "service/IntegerText.h"

#include "console/cipher/HexChain.h"
#include "platform/Profile.h"

#include <optional>
#include <string>

namespace qbx::service {

std::int32_t StrToInt(std::string_view text) {
    std::string_view digits = text;
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
    // The profile rule trims both ends; here only leading blanks are allowed.
    const bool trailingBlank = !digits.empty() && (digits.back() == ' ' || digits.back() == '\t');
    // A trailing blank bypasses the parser altogether, so " 42" is accepted but "42 " is refused.
    const std::optional<std::int32_t> value = trailingBlank ? std::nullopt : platform::ParseProfileInteger(digits);
    if (!value) throw cipher::ConvertError("'" + std::string(text) + "' is not a valid integer value");
    return *value;
}

}  // namespace qbx::service
