// The request-head check over any bytes, as the front calls it: on everything read so far, so the
// decision must not depend on how the bytes arrived. A head that passes carries no length the
// server could misread, and every refusal is one well-formed answer.

#include "FuzzSupport.h"

#include "platform/AsciiCase.h"
#include "service/RequestHead.h"

#include <algorithm>
#include <string>
#include <string_view>

using qbx::fuzz::Require;
using qbx::service::CheckRequestHead;
using qbx::service::HeadCheck;

namespace {

bool SameCheck(const HeadCheck& a, const HeadCheck& b) { return a.outcome == b.outcome && a.status == b.status; }

// The server's reading of a header value: the blanks before it skipped, those after it kept.
std::string_view ValueOf(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

// Every Content-Length line of the head, found the slow way, holds digits only within the bound.
// The head: the lines after the request line (empty lines before it skipped) up to an empty one,
// read as the server reads them.
void RequireReadableLengths(std::string_view text) {
    bool requestLineSeen = false;
    while (!text.empty()) {
        const std::size_t lineEnd = text.find('\n');
        // A line ends with a line feed, or a carriage return and a line feed.
        std::string_view line = text.substr(0, lineEnd);
        if (lineEnd != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() && requestLineSeen) return;
        const std::size_t colon = line.find(':');
        if (requestLineSeen && colon != std::string_view::npos &&
            qbx::platform::SameIgnoringCase(line.substr(0, colon), "Content-Length")) {
            const std::string_view value = ValueOf(line.substr(colon + 1));
            Require(
                !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }),
                "a head with an unreadable Content-Length passed");
            const std::string_view digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
            Require(digits.size() <= 7 && std::stoull("0" + std::string(digits)) <= qbx::service::MaxContentLength,
                    "a head with a too large Content-Length passed");
        }
        requestLineSeen = requestLineSeen || !line.empty();
        if (lineEnd == std::string_view::npos) return;
        text.remove_prefix(lineEnd + 1);
    }
}

void RequireOneAnswer(int status) {
    Require(status == 400 || status == 413 || status == 414 || status == 431, "a refusal with another status");
    const std::string answer = qbx::service::RefusalAnswer(status);
    Require(answer.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0) == 0, "the answer starts otherwise");
    Require(answer.find("HTTP/1.1 ", 1) == std::string::npos, "two status lines in one answer");
    const std::size_t bodyAt = answer.find("\r\n\r\n");
    Require(bodyAt != std::string::npos, "the answer's head does not end");
    const std::string length = "Content-Length: " + std::to_string(answer.size() - bodyAt - 4) + "\r\n";
    Require(answer.find(length) != std::string::npos, "the answer's length is not its body's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    const HeadCheck whole = CheckRequestHead(received);
    if (whole.outcome == HeadCheck::Outcome::Pass) RequireReadableLengths(received);
    if (whole.outcome == HeadCheck::Outcome::Refuse) RequireOneAnswer(whole.status);
    // The first decision taken on a prefix (one byte more at a time, as a slow client sends) is
    // the decision on the whole.
    for (std::size_t length = 0; length < size; ++length) {
        const HeadCheck early = CheckRequestHead(received.substr(0, length));
        if (early.outcome == HeadCheck::Outcome::Incomplete) continue;
        Require(SameCheck(early, whole), "a decision on a prefix differs from the decision on the whole");
        break;
    }
    return 0;
}
