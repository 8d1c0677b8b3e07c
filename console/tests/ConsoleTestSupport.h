#pragma once
// Shared by the console's tests: a sink that keeps every warning, and the shipped English
// message table in a program folder of the test's own.

#include "console/MessageSink.h"
#include "localization/LangStrings.h"
#include "platform/ProgramFolder.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qbx::console::test {

class CapturingSink : public MessageSink {
public:
    void Warning(std::string_view text) override { warnings.emplace_back(text); }
    std::vector<std::string> warnings;
};

// The program folder becomes folder, with the shipped language files and English chosen.
inline void UseEnglishTexts(const std::filesystem::path& folder) {
    const std::filesystem::path lang = folder / "Lang";
    std::filesystem::create_directories(lang);
    std::filesystem::copy(QBX_LANG_FOLDER, lang,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(lang / "Lang.ini");
    std::ofstream(lang / "Lang.ini") << "[Default]\nLanguage=ENGLISH\n";
    platform::SetProgramFolder(folder);
    localization::LoadLangStrings();
}

}  // namespace qbx::console::test
