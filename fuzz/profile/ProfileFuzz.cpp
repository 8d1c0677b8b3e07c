// The profile (INI) reader and writer over any file: every read on any file, then one write.
// A write that is taken reads back as the same write reads back from an empty file; every other
// entry reads as before; and every other line of the file keeps its bytes.

#include "FuzzSupport.h"

#include "platform/AsciiCase.h"
#include "platform/FileUpdate.h"
#include "platform/Profile.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <utility>
#include <vector>

namespace {

using namespace qbx;
using fuzz::Require;

constexpr std::size_t EntriesCompared = 32;

// Every entry the reader finds, by section and key as the reader names them.
using Entries = std::map<std::pair<std::string, std::string>, std::string>;

Entries ReadEntries(const std::filesystem::path& file) {
    Entries entries;
    for (const std::string& section : platform::ReadProfileSections(file)) {
        for (const std::string& key : platform::ReadProfileKeys(file, section)) {
            if (entries.size() == EntriesCompared) return entries;
            const std::string value = platform::ReadProfileString(file, section, key, "(absent)");
            Require(value.size() <= 4 * platform::ProfileReadLimit, "a value longer than the read limit");
            entries[{section, key}] = value;
        }
    }
    return entries;
}

// Lines as the file holds them, each with its terminator.
std::vector<std::string_view> Lines(std::string_view content) {
    std::vector<std::string_view> lines;
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        const std::size_t length = end == std::string_view::npos ? content.size() : end + 1;
        lines.push_back(content.substr(0, length));
        content.remove_prefix(length);
    }
    return lines;
}

// The new lines are the old ones, byte for byte, but for one entry replaced, or up to three
// lines added (an entry, or a blank line, a section header and an entry); a last line without a
// terminator gets one when lines are added after it.
void CheckOnlyTheEntryChanged(std::string_view old, std::string_view now) {
    const std::vector<std::string_view> before = Lines(old);
    const std::vector<std::string_view> after = Lines(now);
    std::size_t prefix = 0;
    while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
           before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
    const std::size_t removed = before.size() - prefix - suffix;
    const std::size_t added = after.size() - prefix - suffix;
    const bool inserted = removed == 0 && added <= 3;  // none when the entry had the value already
    const bool replaced = removed == 1 && added == 1;
    const bool appendedAfterUnterminated = removed == 1 && suffix == 0 && !before.back().ends_with('\n') &&
                                           added >= 2 && added <= 4 && after[prefix].starts_with(before.back()) &&
                                           after[prefix].size() - before.back().size() <= 2;
    Require(inserted || replaced || appendedAfterUnterminated, "a write changed other lines of the file");
}

// A name as the writer stores it.
std::string_view Trimmed(std::string_view name) {
    constexpr std::string_view Blanks = " \t\v\f\r";
    const std::size_t first = name.find_first_not_of(Blanks);
    return first == std::string_view::npos ? std::string_view{}
                                           : name.substr(first, name.find_last_not_of(Blanks) - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path file = fuzz::ScratchFolder() / "QBX.ini";
    const std::filesystem::path empty = fuzz::ScratchFolder() / "empty.ini";
    FuzzedDataProvider input(data, size);
    const std::string section = input.ConsumeRandomLengthString(24);
    const std::string key = input.ConsumeRandomLengthString(24);
    const std::string value = input.ConsumeRandomLengthString(3000);
    const std::string content = input.ConsumeRemainingBytesAsString();
    fuzz::WriteBytes(file, content);

    (void)platform::ReadProfileInteger(file, section, key, -1);
    const Entries before = ReadEntries(file);

    if (!platform::WriteProfileString(file, section, key, value)) {
        Require(platform::ReadWholeFile(file) == content, "a refused write changed the file");
        return 0;
    }
    std::filesystem::remove(empty);
    Require(static_cast<bool>(platform::WriteProfileString(empty, section, key, value)),
            "a write taken on a file is refused on an empty one");
    Require(platform::ReadProfileString(file, section, key, "(absent)") ==
                platform::ReadProfileString(empty, section, key, "(absent)"),
            "a written value does not read back");

    for (const auto& [name, old] : before) {
        if (platform::SameIgnoringCase(name.first, Trimmed(section)) &&
            platform::SameIgnoringCase(name.second, Trimmed(key)))
            continue;
        Require(platform::ReadProfileString(file, name.first, name.second, "(absent)") == old,
                "a write changed another entry");
    }
    CheckOnlyTheEntryChanged(content, platform::ReadWholeFile(file).value_or(""));
    return 0;
}
