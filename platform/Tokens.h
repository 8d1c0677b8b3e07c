#pragma once
// Lines of blank-separated tokens for the platform's own record files (registry store, service
// records). A token escapes every byte that could break a line or a token as %XX, and the
// empty text is the lone "%", so any byte string survives the round trip.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbx::platform {

std::string EncodeToken(std::string_view text);

// Nothing when the token is not one that EncodeToken writes.
std::optional<std::string> DecodeToken(std::string_view token);

std::string EncodeLine(const std::vector<std::string>& texts);

// The decoded tokens of one line; nothing when any of them is malformed.
std::optional<std::vector<std::string>> DecodeLine(std::string_view line);

}  // namespace qbx::platform
