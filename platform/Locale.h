#pragma once
// The system default language as a Windows language identifier: the primary language in the low
// 10 bits, the sub-language in the 6 bits above them. It comes from the locale of messages
// (LC_ALL, else LC_MESSAGES, else LANG: the first that is set and not empty). Only Chinese is
// told apart: zh_TW, zh_CN, zh_HK, zh_SG and zh_MO give Chinese (4) with the sub-languages 1 to 5;
// any other locale gives NeutralLangId, a language that is not Chinese.

#include <cstdint>
#include <string_view>

namespace qbx::platform {

inline constexpr std::uint16_t NeutralLangId = 0;

std::uint16_t LangIdOfLocale(std::string_view locale);

std::uint16_t GetSystemDefaultLangID();

}  // namespace qbx::platform
