// The check of request heads before the HTTP server sees them.

#include "CaseName.h"

#include "service/RequestHead.h"

#include <gtest/gtest.h>

#include <string>

namespace qbx::service::test {
namespace {

using Outcome = HeadCheck::Outcome;

// status stays 0 for Pass and Incomplete; a refusal carries the HTTP status that CheckRequestHead
// chose.
struct HeadCase {
    const char* name;
    std::string received;
    Outcome outcome;
    int status = 0;
};

class RequestHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHead, IsJudgedAsExpected) {
    const HeadCheck check = CheckRequestHead(GetParam().received);
    EXPECT_EQ(check.outcome, GetParam().outcome);
    EXPECT_EQ(check.status, GetParam().status);
}

// A request line and Host header without the blank line that ends the head, so each case appends
// its own headers and terminator.
const std::string Get = "GET /5ACA HTTP/1.1\r\nHost: a\r\n";
const std::string Post = "POST /5ACA HTTP/1.1\r\nHost: a\r\n";

// Builds count distinct header lines, X-0: 1, X-1: 1 and so on, to test the line count apart from
// the byte count.
std::string Lines(std::size_t count) {
    std::string lines;
    for (std::size_t i = 0; i < count; ++i) lines += "X-" + std::to_string(i) + ": 1\r\n";
    return lines;
}

// Bare LF ends lines like CRLF, and leading empty lines are skipped. A Content-Length must be
// plain decimal digits, blanks allowed before them, up to 1048576. Both 1048577 and an overflowing
// number give 413, and any other form gives 400. Two lengths, two codings, a coding other than
// chunked, or a length together with chunked are refused. An unended first line past
// MaxRequestHead gives 414, and an overlong head gives 431. A Cookie header brings the tighter
// MaxHeadWithCookie and MaxLinesWithCookie bounds, while 1000 lines without one pass. Text that is
// no request passes on to the server.
INSTANTIATE_TEST_SUITE_P(
    Heads, RequestHead,
    ::testing::Values(
        HeadCase{"WellFormed", Get + "\r\n", Outcome::Pass},
        HeadCase{"BareLineFeeds", "GET / HTTP/1.1\nHost: a\n\n", Outcome::Pass},
        HeadCase{"WithBody", Post + "Content-Length: 5\r\n\r\nhello", Outcome::Pass},
        HeadCase{"ZeroLength", Post + "content-length:0\r\n\r\n", Outcome::Pass},
        HeadCase{"LengthAtTheBound", Post + "Content-Length: 1048576\r\n\r\n", Outcome::Pass},
        HeadCase{"Chunked", Post + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", Outcome::Pass},
        HeadCase{"GarbageLeftToTheServer", "garbage\r\n\r\n", Outcome::Pass},
        HeadCase{"NotEnded", Get, Outcome::Incomplete}, HeadCase{"Nothing", "", Outcome::Incomplete},
        HeadCase{"OnlyEmptyLines", "\r\n\r\n\n", Outcome::Incomplete},
        HeadCase{"MinusOne", Get + "Content-Length: -1\r\n\r\n", Outcome::Refuse, 400},
        HeadCase{"Letters", Get + "Content-Length: ten\r\n\r\n", Outcome::Refuse, 400},
        HeadCase{"Huge", Get + "Content-Length: 99999999999999999999999\r\n\r\n", Outcome::Refuse, 413},
        HeadCase{"AboveTheBound", Get + "Content-Length: 1048577\r\n\r\n", Outcome::Refuse, 413},
        HeadCase{"LeadingPlus", Get + "Content-Length: +5\r\n\r\n", Outcome::Refuse, 400},
        HeadCase{"InnerBlank", Get + "Content-Length: 1 2\r\n\r\n", Outcome::Refuse, 400},
        HeadCase{"BlanksBeforeTheLength", Post + "Content-Length: \t 5\r\n\r\nhello", Outcome::Pass},
        HeadCase{"BlankAfterTheLength", Get + "Content-Length: 0 \r\n\r\n", Outcome::Refuse, 400},
        HeadCase{"CarriageReturnAfterTheLength", Get + "Content-Length: 0\r\r\n\r\n", Outcome::Refuse, 400},
        HeadCase{"TwoLengths", Post + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx", Outcome::Refuse, 400},
        HeadCase{"BlankLength", Get + "Content-Length: \r\n\r\n", Outcome::Refuse, 400},
        HeadCase{"FoldedLength", Get + "Content-Length: 1\r\n 2\r\n\r\n", Outcome::Refuse, 400},
        HeadCase{"BlankBeforeColon", Get + "Content-Length : -1\r\n\r\n", Outcome::Refuse, 400},
        HeadCase{"HeaderWithoutColon", Get + "broken\r\n\r\n", Outcome::Refuse, 400},
        HeadCase{"EmptyLinesBeforeTheRequest", "\r\n\r\n" + Get + "Content-Length: -1\r\n\r\n", Outcome::Refuse, 400},
        HeadCase{"LengthAndChunked", Post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", Outcome::Refuse,
                 400},
        HeadCase{"OtherCoding", Post + "Transfer-Encoding: gzip\r\n\r\n", Outcome::Refuse, 400},
        HeadCase{"TwoCodings", Post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
                 Outcome::Refuse, 400},
        HeadCase{"OversizedRequestLine", "GET /" + std::string(MaxRequestHead, 'A'), Outcome::Refuse, 414},
        HeadCase{"OversizedHead", Get + std::string(MaxRequestHead, 'A'), Outcome::Refuse, 431},
        HeadCase{"EndBeyondTheBound", Get + "X: " + std::string(MaxRequestHead, 'A') + "\r\n\r\n", Outcome::Refuse,
                 431},
        HeadCase{"SmallCookie", Get + "Cookie: a=b\r\n\r\n", Outcome::Pass},
        HeadCase{"LargeCookie", Get + "Cookie: a=" + std::string(MaxHeadWithCookie, 'b') + "\r\n\r\n", Outcome::Refuse,
                 431},
        HeadCase{"CookieAmongManyLines", Get + Lines(MaxLinesWithCookie) + "Cookie: a=b\r\n\r\n", Outcome::Refuse, 431},
        HeadCase{"ManyLinesWithoutCookie", Get + Lines(1000) + "\r\n", Outcome::Pass}),
    CaseName());

// 413 serves as a sample refusal for checking the answer's shape.
TEST(RefusalAnswer, HasOneStatusLineOneHeaderBlockAndItsBodyLength) {
    const std::string answer = RefusalAnswer(413);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Content Too Large\r\nConnection: close\r\n")) << answer;
    const std::size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // Searching from index 1 skips the status line itself, so any later HTTP/1. would be a second
    // answer appended.
    EXPECT_EQ(answer.find("HTTP/1.", 1), std::string::npos);
    EXPECT_NE(answer.find("Content-Type: text/html\r\n"), std::string::npos);
    const std::string body = answer.substr(end + 4);
    // The declared length must match the bytes actually after the blank line.
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
}

}  // namespace
}  // namespace qbx::service::test
