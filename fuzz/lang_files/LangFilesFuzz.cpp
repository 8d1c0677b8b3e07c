// The language files over any selection file and any language file: the choice of language, the
// message table and a window section. Every message key reads its first entry's value.

#include "FuzzSupport.h"

#include "localization/KeyValueTable.h"
#include "localization/LangStrings.h"
#include "platform/AsciiCase.h"
#include "platform/ProgramFolder.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

using namespace qbx;
using fuzz::Require;

// A language name that names a file of the Lang folder.
bool FileName(std::string_view name) {
    return !name.empty() && name.size() < 200 &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos && name != "." && name != "..";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::SetProgramFolder(fuzz::ScratchFolder());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path folder = fuzz::ScratchFolder() / "Lang";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    FuzzedDataProvider input(data, size);
    const std::string key = input.ConsumeRandomLengthString(16);
    fuzz::WriteBytes(folder / "Lang.ini", input.ConsumeRandomLengthString(256));
    const std::string language = localization::GetCurLanguage();
    fuzz::WriteBytes(folder / ((FileName(language) ? language : std::string("ENGLISH")) + ".ini"),
                     input.ConsumeRemainingBytesAsString());

    localization::LoadLangStrings();
    const localization::KeyValueTable& table = localization::LangStrings();
    for (std::size_t i = 0; i < table.Entries().size() && i < 32; ++i) {
        const auto& [name, value] = table.Entries()[i];
        const auto first = std::find_if(table.Entries().begin(), table.Entries().end(), [&](const auto& entry) {
            return platform::SameIgnoringCase(entry.first, name);
        });
        Require(localization::GetLangString(name) == first->second, "a message key does not read its first value");
        (void)value;
    }
    (void)localization::GetLangString(key);
    (void)localization::KeyValueTable::ReadSection(localization::GetLangFileName(), "TFrm_Login");
    return 0;
}
