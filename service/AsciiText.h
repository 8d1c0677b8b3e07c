#pragma once

#include <string_view>

namespace qbx::service {

// Equality of two texts with ASCII letters compared without regard to case.
bool SameTextIgnoringCase(std::string_view a, std::string_view b) noexcept;

// The value of a hexadecimal digit in either case; -1 for any other character.
int HexDigitValue(char c) noexcept;

}  // namespace qbx::service
