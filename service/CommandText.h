#pragma once
// A decoded command: lines of name "=" value, ended by CR LF, CR or LF. Names are matched
// without regard to ASCII case and the first matching line wins; a value is everything after the
// first "=" of its line. A line without "=" names nothing.

#include "secret/Secret.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbx::service {

class CommandText {
public:
    // Takes the text (it may hold a password) and zeroes the caller's copy.
    explicit CommandText(std::string&& text);
    // The lines point into the text.
    CommandText(const CommandText&) = delete;
    CommandText& operator=(const CommandText&) = delete;

    std::optional<std::string_view> Value(std::string_view name) const;

    // The value, or "" when the line is missing.
    std::string_view ValueOrEmpty(std::string_view name) const { return Value(name).value_or(std::string_view{}); }

private:
    secret::Secret text_;
    std::vector<std::string_view> lines_;
};

}  // namespace qbx::service
