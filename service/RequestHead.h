#pragma once
// The check of a request's head (request line and header lines) before the HTTP server sees it.
// The server answers some malformed heads with its status line and headers twice in one answer
// (a Content-Length it cannot read, a Cookie header its memory cannot hold); such heads are
// answered here instead, once. Everything else is left to the server as it was sent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qbx::service {

struct HeadCheck {
    enum class Outcome {
        Incomplete,  // the head has not ended yet: read more
        Pass,        // hand it on
        Refuse,      // answer `status` and close
    };
    Outcome outcome = Outcome::Incomplete;
    int status = 0;  // 400, 413, 414 or 431 when refused
};

// The longest head read; more than the server's own per-connection memory, so every head the
// server could take is handed on.
constexpr std::size_t MaxRequestHead = 64 * 1024;
// The longest request body announced: commands travel in the path, never in a body.
constexpr std::uint64_t MaxContentLength = 1024 * 1024;
// A head with a Cookie header stays within these, so that the server's copy of the cookie always
// fits in its per-connection memory.
constexpr std::size_t MaxHeadWithCookie = 8 * 1024;
constexpr std::size_t MaxLinesWithCookie = 64;

// `received`: everything read from the connection so far.
HeadCheck CheckRequestHead(std::string_view received);

// The whole answer to a refused head: status line, "Connection: close" and a short text/html
// body naming the status.
std::string RefusalAnswer(int status);

}  // namespace qbx::service
