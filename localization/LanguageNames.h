#pragma once
// The known languages, in the order of the language menu. The tag identifies a language inside
// the menu (mostly the Windows primary language identifier; English and the two Chinese have tags
// of their own); the file name is the base name of the language's file in Lang/.

#include <array>
#include <cstdint>
#include <string_view>

namespace qbx::localization {

struct LanguageName {
    std::string_view menuItemName;
    std::string_view menuCaption;
    std::int16_t tag;
    std::string_view fileName;
};

inline constexpr std::array<LanguageName, 42> LanguageNames{{
    {"Afrikaans", "Afrikaans", 54, "AFRIKAANS"},
    {"Albanian", "Albanian", 28, "ALBANIAN"},
    {"Arabic", "Arabic", 1, "ARABIC"},
    {"Basque", "Basque", 45, "BASQUE"},
    {"Belarusian", "Belarusian", 35, "BELARUSIAN"},
    {"Bulgarian", "Bulgarian", 2, "BULGARIAN"},
    {"Catalan", "Catalan", 3, "CATALAN"},
    {"Chinese_Traditional", "Chinese Traditional", 105, "CHINESE_TRADITIONAL"},
    {"Chinese_Simplified", "Chinese Simplified", 106, "CHINESE_SIMPLIFIED"},
    {"Croatian", "Croatian", 26, "CROATIAN"},
    {"Czech", "Czech", 5, "CZECH"},
    {"Danish", "Danish", 6, "DANISH"},
    {"Dutch", "Dutch", 19, "DUTCH"},
    {"English", "English", 60, "ENGLISH"},
    {"Estonian", "Estonian", 37, "ESTONIAN"},
    {"Faeroese", "Faeroese", 56, "FAEROESE"},
    {"Farsi", "Farsi", 41, "FARSI"},
    {"Finnish", "Finnish", 11, "FINNISH"},
    {"French", "French", 12, "FRENCH"},
    {"German", "German", 7, "GERMAN"},
    {"Greek", "Greek", 8, "GREEK"},
    {"Hebrew", "Hebrew", 13, "HEBREW"},
    {"Hungarian", "Hungarian", 14, "HUNGARIAN"},
    {"Icelandic", "Icelandic", 15, "ICELANDIC"},
    {"Indonesian", "Indonesian", 33, "INDONESIAN"},
    {"Italian", "Italian", 16, "ITALIAN"},
    {"Japanese", "Japanese", 17, "JAPANESE"},
    {"Korean", "Korean", 18, "KOREAN"},
    {"Latvian", "Latvian", 38, "LATVIAN"},
    {"Lithuanian", "Lithuanian", 39, "LITHUANIAN"},
    {"Norwegian", "Norwegian", 20, "NORWEGIAN"},
    {"Polish", "Polish", 21, "POLISH"},
    {"Portuguese", "Portuguese", 22, "PORTUGUESE"},
    {"Romanian", "Romanian", 24, "ROMANIAN"},
    {"Russian", "Russian", 25, "RUSSIAN"},
    {"Slovak", "Slovak", 27, "SLOVAK"},
    {"Slovenian", "Slovenian", 36, "SLOVENIAN"},
    {"Spanish", "Spanish", 10, "SPANISH"},
    {"Swedish", "Swedish", 29, "SWEDISH"},
    {"Thai", "Thai", 30, "THAI"},
    {"Turkish", "Turkish", 31, "TURKISH"},
    {"Vietnamese", "Vietnamese", 42, "VIETNAMESE"},
}};

// The file name of the row with that tag; empty for a tag of no row.
std::string_view LanguageNameOfTag(std::int16_t tag);

}  // namespace qbx::localization
