#pragma once
// Test clients of the command interface: libcurl, and a raw socket for requests that no HTTP
// library would send.

#include <cstdint>
#include <string>

namespace qbx::service::test {

struct HttpAnswer {
    long status = 0;  // 0: no answer
    std::string body;
    std::string headers;  // the header lines, lower-cased
    std::string error;    // why no answer came
};

// One request to 127.0.0.1:port with method GET, POST (empty body), HEAD or any other word.
HttpAnswer Fetch(std::uint16_t port, const std::string& path, const std::string& method = "GET");

// Sends request as it is and reads the answer until the server closes the connection: its
// status line and body ("" when none came). For requests no HTTP library sends.
struct RawAnswer {
    std::string statusLine;
    std::string body;
};
RawAnswer RawRequest(std::uint16_t port, const std::string& request);

// A port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t FreePort();

}  // namespace qbx::service::test
