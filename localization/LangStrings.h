#pragma once
// The language files beside a program and its message table.
//
// Lang/ in the program folder holds the selection file Lang.ini (section "Default", key
// "Language": the chosen language's name) and one file NAME.ini per language: section "strings"
// is the message table, and one section per translated window holds its texts. Folder and file
// names are found without regard to case. Everything runs on the user-interface thread and
// reports no errors: what cannot be read reads as empty.

#include "localization/KeyValueTable.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace qbx::localization {

std::filesystem::path LangFolder();
std::filesystem::path SelectionFilePath();
std::filesystem::path LangFilePath(std::string_view languageName);

// The saved choice unchanged, else the choice from the system language, which is then saved when
// Lang/ exists. The choice is made anew at every call.
std::string GetCurLanguage();

// Lang/ + GetCurLanguage() + ".ini".
std::filesystem::path GetLangFileName();

// Replaces the message table with section "strings" of the current language file.
void LoadLangStrings();

// The message table of this program; empty until LoadLangStrings.
const KeyValueTable& LangStrings();

// The text of the key (ASCII case ignored); empty when the table lacks it.
std::string GetLangString(std::string_view key);

}  // namespace qbx::localization
