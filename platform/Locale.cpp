/*
 * Turns a locale name into a language identifier by matching its language_TERRITORY part against a
 * fixed table of Chinese territories. GetSystemDefaultLangID picks the locale from the environment
 * and hands it to that same matcher.
 */
#include "platform/Locale.h"

#include "platform/AsciiCase.h"

#include <array>
#include <cstdlib>

namespace qbx::platform {
namespace {

constexpr std::uint16_t Chinese = 4;

struct ChineseTerritory {
    std::string_view name;
    std::uint16_t subLanguage;
};

constexpr std::array<ChineseTerritory, 5> ChineseTerritories{{
    {"zh_TW", 1},
    {"zh_CN", 2},
    {"zh_HK", 3},
    {"zh_SG", 4},
    {"zh_MO", 5},
}};

}  // namespace

std::uint16_t LangIdOfLocale(std::string_view locale) {
    // language_TERRITORY, then an optional .codeset and @modifier.
    const std::string_view name = locale.substr(0, locale.find_first_of(".@"));
    for (const ChineseTerritory& territory : ChineseTerritories) {
        // For zh_CN.UTF-8 the name is zh_CN, giving 2 << 10 | 4 = 2052.
        if (SameIgnoringCase(name, territory.name))
            return static_cast<std::uint16_t>(territory.subLanguage << 10 | Chinese);
    }
    return NeutralLangId;
}

std::uint16_t GetSystemDefaultLangID() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        // Only the first variable that is set is looked at: LC_ALL=en_US with LANG=zh_CN gives
        // NeutralLangId.
        if (value != nullptr && *value != '\0') return LangIdOfLocale(value);
    }
    return NeutralLangId;
}

}  // namespace qbx::platform
