// The command-text parser over any text: every value found is a line's rest after its first "=",
// and a lookup agrees with a plain scan of the lines.

#include "FuzzSupport.h"

#include "service/AsciiText.h"
#include "service/CommandText.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <optional>

using qbx::fuzz::Require;

namespace {

// The first line whose name matches, found the slow way.
std::optional<std::string_view> ScanLines(std::string_view text, std::string_view name) {
    while (!text.empty()) {
        const std::size_t end = text.find_first_of("\r\n");
        const std::string_view line = text.substr(0, end);
        const std::size_t equals = line.find('=');
        if (equals != std::string_view::npos && qbx::service::SameTextIgnoringCase(line.substr(0, equals), name))
            return line.substr(equals + 1);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + (text.substr(end, 2) == "\r\n" ? 2 : 1));
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string name = input.ConsumeRandomLengthString(24);
    const std::string text = input.ConsumeRemainingBytesAsString();
    const qbx::service::CommandText command{std::string(text)};
    for (const std::string_view asked : {std::string_view(name), std::string_view("aFlag"), std::string_view("Auth"),
                                         std::string_view("Password"), std::string_view("Level")}) {
        const std::optional<std::string_view> value = command.Value(asked);
        Require(value == ScanLines(text, asked), "a lookup differs from a scan of the lines");
        if (value) Require(value->find_first_of("\r\n") == std::string_view::npos, "a value runs over its line");
        Require(command.ValueOrEmpty(asked) == value.value_or(""), "ValueOrEmpty differs from Value");
    }
    return 0;
}
