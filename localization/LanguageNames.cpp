/*
 * Finds a tag by a linear scan of the constant table; the returned view refers to constant data
 * and stays valid for the program's life.
 */
#include "localization/LanguageNames.h"

#include <algorithm>

namespace qbx::localization {

std::string_view LanguageNameOfTag(std::int16_t tag) {
    const auto row = std::find_if(LanguageNames.begin(), LanguageNames.end(),
                                  [tag](const LanguageName& language) { return language.tag == tag; });
    return row == LanguageNames.end() ? std::string_view() : row->fileName;
}

}  // namespace qbx::localization
