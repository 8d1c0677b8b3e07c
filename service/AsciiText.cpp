/*
 * Locale-free ASCII helpers: a case-blind equality and a hexadecimal digit decoder.
 */
#include "service/AsciiText.h"

#include <algorithm>

namespace qbx::service {

bool SameTextIgnoringCase(std::string_view a, std::string_view b) noexcept {
    // Only A to Z are folded; every other byte, non-ASCII included, is compared as it is.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The size test must come first, since std::equal reads a.size() characters of b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

int HexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace qbx::service
