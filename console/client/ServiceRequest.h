#pragma once
// The client side of the service's HTTP command interface: a command text of name=value lines
// (each ended by CR LF), hex-chain encoded under the command key, sent as one GET.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbx::console {

using CommandLine = std::pair<std::string, std::string>;  // name, value

// "aFlag=" + command, then each further line, every line ended by CR LF. Values go unchanged
// (no trimming, no escaping); they must not hold a line break.
std::string BuildCommandText(std::string_view command, const std::vector<CommandLine>& lines);

// "http://" + host + ":" + port + "/"
std::string BaseUrlOf(std::string_view host, int port);

// GETs baseUrl + the encoded command text. The body of a status-200 answer, or nothing when the
// service cannot be reached or answers with an error status.
std::optional<std::string> SendRequest(const std::string& baseUrl, std::string_view commandText,
                                       std::string_view commandKey);

}  // namespace qbx::console
