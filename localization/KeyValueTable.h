#pragma once
// An ordered list of key=value entries read from one section of an INI file, looked up by key
// without regard to ASCII case (the first entry of a key wins). Serves the message table and the
// window sections.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbx::localization {

class KeyValueTable {
public:
    using Entry = std::pair<std::string, std::string>;

    KeyValueTable() = default;

    // Every key of the section in file order with the value the INI reader gives for it; a
    // missing file or section gives an empty table.
    static KeyValueTable ReadSection(const std::filesystem::path& file, std::string_view section);

    std::optional<std::string_view> Find(std::string_view key) const;
    const std::vector<Entry>& Entries() const noexcept { return entries_; }

private:
    std::vector<Entry> entries_;
};

}  // namespace qbx::localization
