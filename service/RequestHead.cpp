#include "service/RequestHead.h"

#include "platform/AsciiCase.h"

#include <algorithm>
#include <string>
#include <vector>

namespace qbx::service {
namespace {

constexpr int BadRequest = 400;
constexpr int ContentTooLarge = 413;
constexpr int UriTooLong = 414;
constexpr int HeaderFieldsTooLarge = 431;

HeadCheck Refused(int status) { return HeadCheck{HeadCheck::Outcome::Refuse, status}; }

// The lines of text up to the first empty one, without their line ends ("\r\n" or "\n");
// false when no empty line ends them. Empty lines before the request line are skipped, as the
// server skips them.
bool SplitHead(std::string_view text, std::vector<std::string_view>& lines) {
    std::size_t at = 0;
    while (true) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) return false;
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        at = end + 1;
        if (line.empty()) {
            if (!lines.empty()) return true;
            continue;
        }
        lines.push_back(line);
    }
}

std::string_view WithoutLeadingBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

std::string_view Trimmed(std::string_view text) {
    text = WithoutLeadingBlanks(text);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// 0 when the value is a sound length; else the status of the refusal.
int CheckContentLength(std::string_view value) {
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return BadRequest;
    std::uint64_t length = 0;
    for (const char digit : value) {
        length = length * 10 + static_cast<std::uint64_t>(digit - '0');
        if (length > MaxContentLength) return ContentTooLarge;
    }
    return 0;
}

struct HeaderCounts {
    unsigned contentLengths = 0;
    unsigned transferEncodings = 0;
    bool cookie = false;
};

// 0 when the header line may pass; else the status of the refusal.
int CheckHeaderLine(std::string_view line, HeaderCounts& counts) {
    // A folded continuation, a line without a colon or a name with blanks: refused rather than
    // left to the server's own reading of them.
    const std::size_t colon = line.find(':');
    if (line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos || colon == 0) return BadRequest;
    const std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return BadRequest;
    const std::string_view value = Trimmed(line.substr(colon + 1));
    if (platform::SameIgnoringCase(name, "Content-Length")) {
        ++counts.contentLengths;
        // The server skips the blanks before a value but not those after it: "5 " is unreadable.
        return CheckContentLength(WithoutLeadingBlanks(line.substr(colon + 1)));
    }
    if (platform::SameIgnoringCase(name, "Transfer-Encoding")) {
        ++counts.transferEncodings;
        // The server reads only the chunked coding; any other would leave the body's end unknown.
        return platform::SameIgnoringCase(value, "chunked") ? 0 : BadRequest;
    }
    if (platform::SameIgnoringCase(name, "Cookie")) counts.cookie = true;
    return 0;
}

}  // namespace

HeadCheck CheckRequestHead(std::string_view received) {
    const std::string_view head = received.substr(0, std::min(received.size(), MaxRequestHead));
    std::vector<std::string_view> lines;
    if (!SplitHead(head, lines)) {
        if (received.size() < MaxRequestHead) return HeadCheck{};
        return Refused(lines.empty() ? UriTooLong : HeaderFieldsTooLarge);
    }
    HeaderCounts counts;
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (const int status = CheckHeaderLine(lines[i], counts); status != 0) return Refused(status);
    if (counts.contentLengths > 1 || counts.transferEncodings > 1 ||
        (counts.contentLengths > 0 && counts.transferEncodings > 0))
        return Refused(BadRequest);
    const std::size_t headSize = static_cast<std::size_t>(lines.back().data() + lines.back().size() - head.data());
    if (counts.cookie && (headSize > MaxHeadWithCookie || lines.size() > MaxLinesWithCookie))
        return Refused(HeaderFieldsTooLarge);
    return HeadCheck{HeadCheck::Outcome::Pass, 0};
}

std::string RefusalAnswer(int status) {
    const std::string reason = [status] {
        switch (status) {
            case BadRequest:
                return "Bad Request";
            case ContentTooLarge:
                return "Content Too Large";
            case UriTooLong:
                return "URI Too Long";
            case HeaderFieldsTooLarge:
                return "Request Header Fields Too Large";
            default:
                return "Error";
        }
    }();
    const std::string body = "<html><head><title>" + reason + "</title></head><body>" + reason + "</body></html>";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

}  // namespace qbx::service
