#pragma once
// Our INF files: sections of "key=value" lines as the filter's QBXFlt.inf holds them. Unlike a
// settings file a key may repeat (one "Argument=" per argument), so a section keeps its lines
// in order. Section and key names are matched without regard to ASCII case; ";" starts a
// comment line; values are trimmed and may be enclosed in double quotes.
#include "platform/Result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbx::setup {

struct InfSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> lines;

    // Every value of the key, in the order of the file.
    std::vector<std::string> Values(std::string_view key) const;
    // The first value of the key; empty when it has none.
    std::string Value(std::string_view key) const;
};

class InfFile {
public:
    static InfFile Parse(std::string_view text);
    static platform::Result<InfFile> Load(const std::filesystem::path& file);

    // Nothing when the file has no such section.
    const InfSection* Section(std::string_view name) const;

private:
    std::vector<InfSection> sections_;
};

}  // namespace qbx::setup
