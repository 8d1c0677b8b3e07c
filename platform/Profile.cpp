/*
 * Reads and edits INI-style profile files, where a missing or unreadable file reads as empty. The
 * text is split into lines that keep their own terminators, and the first section and first key of
 * a name are found without regard to case. Writes build the whole new text with WithValue inside
 * UpdateFileLocked, changing or inserting one line and leaving every other line's bytes as they
 * were.
 */
#include "platform/Profile.h"

#include "platform/AsciiCase.h"
#include "platform/FileUpdate.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace qbx::platform {
namespace {

constexpr std::string_view Blanks = " \t\v\f\r";
constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view text) {
    // All-blank text gives an empty view rather than a substr starting at npos.
    const std::size_t first = text.find_first_not_of(Blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(Blanks) - first + 1);
}

// The file as lines without their terminators. Each line keeps its own terminator when the file
// is written back, so a write changes no other line's bytes; new lines take the first line's.
struct IniText {
    std::vector<std::string> lines;
    std::vector<std::string_view> terminators;  // "\r\n", "\n", or "" for a last line without one
    std::string_view lineBreak = "\n";

    explicit IniText(std::string_view content) {
        // The first line's terminator becomes lineBreak, used for inserted lines and for a former
        // last line that gains a successor.
        if (const std::size_t end = content.find('\n');
            end != std::string_view::npos && end > 0 && content[end - 1] == '\r')
            lineBreak = "\r\n";
        while (!content.empty()) {
            const std::size_t end = content.find('\n');
            std::string_view line = content.substr(0, end);
            std::string_view terminator;
            if (end != std::string_view::npos) {
                terminator = line.ends_with('\r') ? "\r\n" : "\n";
                // Only the '\r' is removed here, since the '\n' already lies outside line; "a\r\n"
                // is stored as "a" with terminator "\r\n".
                line.remove_suffix(terminator.size() - 1);
            }
            lines.emplace_back(line);
            terminators.push_back(terminator);
            // Content ending in '\n' leaves no empty final line: "a\nb" gives lines a and b, with
            // b's terminator empty.
            content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        }
    }

    void Insert(std::size_t at, std::string line) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
        terminators.insert(terminators.begin() + static_cast<std::ptrdiff_t>(at), lineBreak);
    }

    void Append(std::string line) { Insert(lines.size(), std::move(line)); }

    std::string Join() const {
        std::string content;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const bool last = i + 1 == lines.size();
            content += lines[i];
            // An unterminated line that is no longer last, after an Append, gets lineBreak so that
            // two lines do not merge.
            content += terminators[i].empty() && !last ? lineBreak : terminators[i];
        }
        return content;
    }
};

std::string_view Content(const IniText& ini, std::size_t index) {
    std::string_view line = ini.lines[index];
    // A UTF-8 byte order mark is ignored on the first line only, so a header right after it is
    // still read as one.
    if (index == 0 && line.starts_with(ByteOrderMark)) line.remove_prefix(ByteOrderMark.size());
    return Trim(line);
}

std::optional<std::string_view> SectionOf(std::string_view line) {
    if (!line.starts_with('[')) return std::nullopt;
    line.remove_prefix(1);
    // Text after ']' is ignored and a missing ']' takes the rest of the line, so "[ Main ] x" and
    // "[Main" both name Main.
    return Trim(line.substr(0, line.find(']')));
}

struct Entry {
    std::string_view key;
    std::string_view value;
};

std::optional<Entry> EntryOf(std::string_view line) {
    // The value is everything after the first '=', trimmed: "a = b=c" gives key a and value b=c.
    if (line.starts_with(';') || line.starts_with('[')) return std::nullopt;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = Trim(line.substr(0, equals));
    if (key.empty()) return std::nullopt;
    return Entry{key, Trim(line.substr(equals + 1))};
}

// Lines [first, end) of the first section of that name; nothing when it does not exist.
struct SectionLines {
    std::size_t header;
    std::size_t first;
    std::size_t end;
};

std::optional<SectionLines> FindSection(const IniText& ini, std::string_view section) {
    for (std::size_t i = 0; i < ini.lines.size(); ++i) {
        const std::optional<std::string_view> name = SectionOf(Content(ini, i));
        if (!name || !SameIgnoringCase(*name, section)) continue;
        std::size_t end = i + 1;
        while (end < ini.lines.size() && !SectionOf(Content(ini, end))) ++end;
        return SectionLines{i, i + 1, end};
    }
    return std::nullopt;
}

std::optional<std::size_t> FindKey(const IniText& ini, const SectionLines& lines, std::string_view key) {
    for (std::size_t i = lines.first; i < lines.end; ++i) {
        const std::optional<Entry> entry = EntryOf(Content(ini, i));
        if (entry && SameIgnoringCase(entry->key, key)) return i;
    }
    return std::nullopt;
}

IniText Load(const std::filesystem::path& file) { return IniText(ReadWholeFile(file).value_or(std::string())); }

std::string_view Unquoted(std::string_view value) {
    // Only matching quotes at both ends are stripped: 'x' gives x, while 'x stays as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// The longest prefix of at most `limit` UTF-8 characters, never cutting a character in two.
std::string_view CutToCharacters(std::string_view text, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes have the form 10xxxxxx and every other byte starts a character. With
        // limit 2, "aéb" is cut before b, after both bytes of é.
        const bool startsCharacter = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (startsCharacter && characters++ == limit) return text.substr(0, i);
    }
    return text;
}

bool AllowedName(std::string_view name, std::string_view forbidden) {
    return !Trim(name).empty() && name.find_first_of(forbidden) == std::string_view::npos;
}

std::vector<std::string> UniqueNames(std::vector<std::string_view> names) {
    std::vector<std::string> unique;
    for (std::string_view name : names) {
        // The first spelling of each name is kept, so Key and KEY give Key.
        if (std::none_of(unique.begin(), unique.end(),
                         [&](const std::string& seen) { return SameIgnoringCase(seen, name); }))
            unique.emplace_back(name);
    }
    return unique;
}

std::string WithValue(const IniText& ini, std::string_view section, std::string_view key, std::string_view value) {
    // Works on a copy, so the caller's IniText stays unchanged.
    IniText next = ini;
    const std::string entry = std::string(key) + "=" + std::string(value);
    const std::optional<SectionLines> lines = FindSection(next, section);
    if (!lines) {
        // A missing section goes at the end of the file, after a blank line unless the file is
        // empty or already ends with one.
        if (!next.lines.empty() && !Trim(next.lines.back()).empty()) next.Append({});
        next.Append(std::string("[").append(section).append("]"));
        next.Append(entry);
        return next.Join();
    }
    if (const std::optional<std::size_t> at = FindKey(next, *lines, key)) {
        // The key keeps the spelling it has in the file.
        next.lines[*at] = std::string(EntryOf(Content(next, *at))->key) + "=" + std::string(value);
        return next.Join();
    }
    // A new key goes after the section's last entry, so trailing comments and blank lines stay
    // after it; with no entries it goes right below the header.
    std::size_t after = lines->header;
    for (std::size_t i = lines->first; i < lines->end; ++i) {
        if (EntryOf(Content(next, i))) after = i;
    }
    next.Insert(after + 1, entry);
    return next.Join();
}

}  // namespace

std::string ReadProfileString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                              std::string_view defaultValue) {
    const IniText ini = Load(file);
    const std::optional<SectionLines> lines = FindSection(ini, section);
    const std::optional<std::size_t> at = lines ? FindKey(ini, *lines, key) : std::nullopt;
    // The default is cut to the same limit as a found value.
    if (!at) return std::string(CutToCharacters(defaultValue, ProfileReadLimit));
    return std::string(CutToCharacters(Unquoted(EntryOf(Content(ini, *at))->value), ProfileReadLimit));
}

std::optional<std::int32_t> ParseProfileInteger(std::string_view text) {
    text = Trim(text);
    bool negative = false;
    // Sign first, then base prefix: "-$10" and "-0x10" both give -16.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.starts_with('$')) {
        base = 16;
        text.remove_prefix(1);
    } else if (text.size() > 2 && (text.starts_with("0x") || text.starts_with("0X"))) {
        base = 16;
        text.remove_prefix(2);
    }
    // A second sign after the prefix, as in "--5" or "$+5", is refused.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Hexadecimal text names the 32 bits themselves ($FFFFFFFF is -1); decimal text its value.
    if (base == 16) {
        if (magnitude > 0xFFFFFFFFu) return std::nullopt;
        // -$1 gives 0 - 1 = 0xFFFFFFFF, which is -1, while $100000000 exceeds 32 bits and is
        // refused.
        const auto bits = static_cast<std::uint32_t>(negative ? (0u - magnitude) : magnitude);
        return static_cast<std::int32_t>(bits);
    }
    const std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    // Decimal runs from -2147483648 to 2147483647: magnitude 0x80000000 is let through for the
    // most negative value, and value > INT32_MAX then refuses +2147483648.
    if (magnitude > 0x80000000u || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::int32_t ReadProfileInteger(const std::filesystem::path& file, std::string_view section, std::string_view key,
                                std::int32_t defaultValue) {
    // An absent key and an unparsable value both give defaultValue, since the empty string never
    // parses.
    return ParseProfileInteger(ReadProfileString(file, section, key, "")).value_or(defaultValue);
}

std::vector<std::string> ReadProfileKeys(const std::filesystem::path& file, std::string_view section) {
    const IniText ini = Load(file);
    const std::optional<SectionLines> lines = FindSection(ini, section);
    std::vector<std::string_view> keys;
    // With no such section the loop does not run and the result is empty.
    for (std::size_t i = lines ? lines->first : 0; lines && i < lines->end; ++i) {
        if (const std::optional<Entry> entry = EntryOf(Content(ini, i))) keys.push_back(entry->key);
    }
    return UniqueNames(std::move(keys));
}

std::vector<std::string> ReadProfileSections(const std::filesystem::path& file) {
    const IniText ini = Load(file);
    std::vector<std::string_view> sections;
    for (std::size_t i = 0; i < ini.lines.size(); ++i) {
        // Empty headers such as "[]" are left out.
        if (const std::optional<std::string_view> name = SectionOf(Content(ini, i)); name && !name->empty())
            sections.push_back(*name);
    }
    return UniqueNames(std::move(sections));
}

namespace {

bool WellFormedEntry(std::string_view section, std::string_view key, std::string_view value) {
    // Each part stays on one line and in its role: no ']' in a section, no '=' in a key, and no
    // line break or NUL anywhere. A key may not start like a header or a comment, because EntryOf
    // would not read it back.
    return AllowedName(section, std::string_view("]\r\n\0", 4)) && AllowedName(key, std::string_view("=\r\n\0", 4)) &&
           !Trim(key).starts_with('[') && !Trim(key).starts_with(';') &&
           value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

Status WriteProfileString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                          std::string_view value) {
    // Every failure, whether from the checks or from UpdateFileLocked, is reported with this one
    // message.
    const Failure refused = Fail("Unable to write to " + file.string());
    if (!WellFormedEntry(section, key, value)) return refused;
    const Status written = UpdateFileLocked(file, [&](const std::string& current) -> Result<std::string> {
        // Section and key are trimmed before use, so " Main " and "Main" name the same section.
        return WithValue(IniText(current), Trim(section), Trim(key), value);
    });
    return written ? Status::Ok() : Status(refused);
}

Status AddProfileString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                        std::string_view value) {
    if (!WellFormedEntry(section, key, value)) return Fail("Unable to write to " + file.string());
    bool present = false;
    const Status written = UpdateFileLocked(file, [&](const std::string& current) -> Result<std::string> {
        const IniText ini(current);
        const std::optional<SectionLines> lines = FindSection(ini, Trim(section));
        present = lines && FindKey(ini, *lines, Trim(key));
        // present is how the caller tells this refusal apart from other failures of
        // UpdateFileLocked.
        if (present) return Fail("present");
        return WithValue(ini, Trim(section), Trim(key), value);
    });
    if (present)
        return Fail(std::string(Trim(key)) + " of section " + std::string(Trim(section)) + " is already set in " +
                    file.string());
    return written ? Status::Ok() : Status(Fail("Unable to write to " + file.string()));
}

}  // namespace qbx::platform
