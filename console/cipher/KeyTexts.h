#pragma once
// Default values of the key texts. The programs read the values in force from their settings
// (section "Keys"); these are what an installation starts with.

#include <string_view>

namespace qbx::cipher {

inline constexpr std::string_view CommandKey = "qptkm";
inline constexpr std::string_view DefaultChainKey = "Kelmarth";
inline constexpr std::string_view DerivationKey = "hult-sorb";

}  // namespace qbx::cipher
