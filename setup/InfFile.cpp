/*
 * Parses INF text line by line into sections kept in file order, each holding its key and value
 * pairs in order. Load reads a file and passes its text to Parse. Lookups by section or key
 * compare names without regard to ASCII case.
 */
#include "setup/InfFile.h"

#include "platform/AsciiCase.h"
#include "platform/FileUpdate.h"

#include <algorithm>

namespace qbx::setup {
namespace {

std::string_view Trimmed(std::string_view text) {
    // CR is trimmed too, so CR LF line ends parse like LF; an all-blank line gives an empty view.
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string_view Unquoted(std::string_view text) {
    // Quotes are removed only as a pair at both ends; a lone quote character stays as it is.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

}  // namespace

std::vector<std::string> InfSection::Values(std::string_view key) const {
    std::vector<std::string> values;
    for (const auto& [lineKey, value] : lines)
        if (platform::SameIgnoringCase(lineKey, key)) values.push_back(value);
    return values;
}

std::string InfSection::Value(std::string_view key) const {
    const std::vector<std::string> values = Values(key);
    return values.empty() ? std::string() : values.front();
}

InfFile InfFile::Parse(std::string_view text) {
    InfFile file;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = Trimmed(text.substr(0, end));
        // The last line may lack a newline, in which case the rest of the text is consumed.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            file.sections_.push_back({std::string(Trimmed(line.substr(1, line.size() - 2))), {}});
            continue;
        }
        const std::size_t equals = line.find('=');
        // Lines before the first section header and lines without = are dropped.
        if (file.sections_.empty() || equals == std::string_view::npos) continue;
        // Only the first = splits the line, so a=b=c gives key a and value b=c.
        file.sections_.back().lines.emplace_back(std::string(Trimmed(line.substr(0, equals))),
                                                 std::string(Unquoted(Trimmed(line.substr(equals + 1)))));
    }
    return file;
}

platform::Result<InfFile> InfFile::Load(const std::filesystem::path& file) {
    const std::optional<std::string> text = platform::ReadWholeFile(file);
    if (!text) return platform::Fail("Cannot read " + file.string());
    return Parse(*text);
}

const InfSection* InfFile::Section(std::string_view name) const {
    const auto found = std::find_if(sections_.begin(), sections_.end(), [&](const InfSection& section) {
        return platform::SameIgnoringCase(section.name, name);
    });
    // Gives the first match when section names repeat; the pointer stays valid only as long as
    // this InfFile.
    return found == sections_.end() ? nullptr : &*found;
}

}  // namespace qbx::setup
