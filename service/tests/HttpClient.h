#pragma once
// Test clients of the command interface: libcurl, and a raw socket for requests that no HTTP
// library would send.

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace qbx::service::test {

struct HttpAnswer {
    long status = 0;  // 0: no answer
    std::string body;
    std::string headers;  // the header lines, lower-cased
    std::string error;    // why no answer came
};

// Where a request goes: 127.0.0.1:port, over TLS when certificate names the file of the
// certificate to trust (a self-signed one), plain HTTP otherwise.
struct Target {
    Target(std::uint16_t p) : port(p) {}  // NOLINT(google-explicit-constructor): plain HTTP
    Target(std::uint16_t p, std::string c) : port(p), certificate(std::move(c)) {}
    std::uint16_t port;
    std::string certificate;
    std::string fromAddress;  // the local address to send from ("127.0.0.2"); empty: any
};

// One request with method GET, POST (empty body), HEAD or any other word.
HttpAnswer Fetch(const Target& target, const std::string& path, const std::string& method = "GET");

// Sends request as it is (inside TLS for a TLS target, trusting any certificate) and reads the
// answer until the server closes the connection: its status line and body ("" when none came).
// For requests no HTTP library sends.
struct RawAnswer {
    std::string statusLine;
    std::string body;
    std::string whole;  // everything that came
};
RawAnswer RawRequest(const Target& target, const std::string& request);

// 127.0.0.1:port.
sockaddr_in Loopback(std::uint16_t port);

// A port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t FreePort();

}  // namespace qbx::service::test
