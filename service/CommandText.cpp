/*
 * Splits a command body into lines held as views into the Secret-held text, and looks up a name by
 * scanning those lines in order, so no further copy of a password is made.
 */
#include "service/CommandText.h"

#include "service/AsciiText.h"

namespace qbx::service {
namespace {

std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // A CR LF pair counts as one break, so "a=1\r\nb=2" gives two lines; "a\n\nb" still gives
        // an empty middle line, and a trailing break adds none since the loop stops on empty text.
        const std::size_t end = text.find_first_of("\r\n");
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        const std::size_t breakLength = text.compare(end, 2, "\r\n") == 0 ? 2 : 1;
        text.remove_prefix(end + breakLength);
    }
    return lines;
}

}  // namespace

// text_ is built before lines_ by declaration order, so the views point into the taken text.
CommandText::CommandText(std::string&& text) : text_(secret::Secret::Take(text)), lines_(SplitLines(text_.View())) {}

std::optional<std::string_view> CommandText::Value(std::string_view name) const {
    for (const std::string_view line : lines_) {
        const std::size_t equals = line.find('=');
        // The first matching line wins, and "Password=a=b" yields "a=b".
        if (equals != std::string_view::npos && SameTextIgnoringCase(line.substr(0, equals), name))
            return line.substr(equals + 1);
    }
    return std::nullopt;
}

}  // namespace qbx::service
