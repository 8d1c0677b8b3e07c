/*
 * Finds the Lang folder and language files case-insensitively and picks the current language from
 * the saved choice or the system language id. It holds one process-wide message table, which
 * LoadLangStrings replaces and GetLangString reads.
 */
#include "localization/LangStrings.h"

#include "platform/FileUpdate.h"
#include "platform/Locale.h"
#include "platform/NameCase.h"
#include "platform/Profile.h"
#include "platform/ProgramFolder.h"

#include <cstdint>
#include <system_error>

namespace qbx::localization {
namespace {

constexpr std::uint16_t Chinese = 4;

// An unknown Chinese sub-language has no language of its own: the empty name.
std::string_view LanguageOfLangId(std::uint16_t langId) {
    // The low 10 bits are the primary language and the next 6 the sub-language: 0x0804 gives
    // primary 4 and sub-language 2, so CHINESE_SIMPLIFIED; 0x0404 gives sub-language 1, so
    // CHINESE_TRADITIONAL.
    const unsigned primary = langId & 0x3FFu;
    const unsigned subLanguage = (langId >> 10) & 0x3Fu;
    if (primary != Chinese) return "ENGLISH";
    switch (subLanguage) {
        case 1:
        case 3:
        case 4:
            return "CHINESE_TRADITIONAL";
        case 2:
            return "CHINESE_SIMPLIFIED";
        default:
            return "";
    }
}

KeyValueTable& Table() {
    static KeyValueTable table;
    return table;
}

}  // namespace

std::filesystem::path LangFolder() { return platform::FindIgnoringCase(platform::ProgramFolder(), "Lang"); }

std::filesystem::path SelectionFilePath() { return platform::FindIgnoringCase(LangFolder(), "Lang.ini"); }

std::filesystem::path LangFilePath(std::string_view languageName) {
    return platform::FindIgnoringCase(LangFolder(), std::string(languageName) + ".ini");
}

std::string GetCurLanguage() {
    // Read anew at every call, so a choice written by the language menu takes effect at once.
    std::string saved = platform::ReadProfileString(SelectionFilePath(), "Default", "Language", "");
    if (!saved.empty()) return saved;
    const std::string chosen(LanguageOfLangId(platform::GetSystemDefaultLangID()));
    std::error_code error;
    if (std::filesystem::is_directory(LangFolder(), error))
        static_cast<void>(platform::ReplaceFile(SelectionFilePath(), "[Default]\nLanguage=" + chosen + "\n"));
    return chosen;
}

std::filesystem::path GetLangFileName() { return LangFilePath(GetCurLanguage()); }

void LoadLangStrings() { Table() = KeyValueTable::ReadSection(GetLangFileName(), "strings"); }

const KeyValueTable& LangStrings() { return Table(); }

// Returns a copy, so the text outlives a later LoadLangStrings that replaces the table.
std::string GetLangString(std::string_view key) { return std::string(LangStrings().Find(key).value_or("")); }

}  // namespace qbx::localization
