/*
 * Copies one INI section through the profile reader and answers case-insensitive lookups by
 * scanning the copy in file order.
 */
#include "localization/KeyValueTable.h"

#include "platform/AsciiCase.h"
#include "platform/Profile.h"

#include <algorithm>

namespace qbx::localization {

KeyValueTable KeyValueTable::ReadSection(const std::filesystem::path& file, std::string_view section) {
    KeyValueTable table;
    for (std::string& key : platform::ReadProfileKeys(file, section)) {
        std::string value = platform::ReadProfileString(file, section, key, "");
        table.entries_.emplace_back(std::move(key), std::move(value));
    }
    return table;
}

// First match wins; the view points into entries_ and lasts until the table changes, and nullopt
// tells a missing key from an empty value.
std::optional<std::string_view> KeyValueTable::Find(std::string_view key) const {
    const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                    [key](const Entry& e) { return platform::SameIgnoringCase(e.first, key); });
    if (entry == entries_.end()) return std::nullopt;
    return entry->second;
}

}  // namespace qbx::localization
