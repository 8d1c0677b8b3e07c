#pragma once
// The HTTP server of the command interface, over TLS unless told otherwise. The front
// (HttpFront.h) accepts the connections, ends their TLS and checks each request's head; a small
// pool of threads reads the requests it hands on and writes the answers; each request's handler
// runs on a thread of its own, so a slow one (a password hash, a throttled check) holds up nobody
// else. Every answer has the content type text/html and closes its connection. GET, POST and HEAD
// go to the handler (HEAD answers without the body); other methods get 501, and every request
// that cannot be parsed gets one error answer of its own.

#include "service/HttpReply.h"
#include "service/TlsCertificate.h"

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct MHD_Daemon;
struct MHD_Connection;

namespace qbx::service {

struct HttpRequest {
    std::string_view method;
    std::string documentPath;   // percent-escapes decoded (a %00 stays a NUL byte), no query part
    std::string clientAddress;  // "192.0.2.7"
};

// Called on the request's own thread. Must not throw.
using HttpHandler = std::function<HttpReply(const HttpRequest& request)>;

struct HttpSevOptions {
    in_addr address{};
    std::uint16_t port = 0;               // 0: a free port
    const TlsCredentials* tls = nullptr;  // plain HTTP when null; kept by the caller while the server runs
    unsigned maxConnections = 256;
    unsigned maxConnectionsPerAddress = 32;
    // From the connection's start until its request line and headers are wholly received (the
    // TLS handshake included); a slower client is cut off.
    std::chrono::milliseconds requestTimeLimit{10000};
};

class HttpFront;

class HttpSev {
public:
    // Listens and starts serving. Throws ServiceError ("cannot listen on 0.0.0.0:7778: Address
    // already in use") when it cannot.
    static std::unique_ptr<HttpSev> Start(const HttpSevOptions& options, HttpHandler handler);
    HttpSev(const HttpSev&) = delete;
    HttpSev& operator=(const HttpSev&) = delete;
    // Stops listening and waits for the requests in progress.
    ~HttpSev();

    std::uint16_t Port() const noexcept { return port_; }

    // A request line longer than the server's per-connection memory (32 KiB: paths of some
    // 30000 characters) is answered 414. A larger pool would admit longer paths, but the server
    // clears the whole pool for every request, which costs more than all the rest of an answer.
    static constexpr int ListenBacklog = 1024;
    // A connection that sends nothing for this long is closed, so idle clients hold no threads.
    static constexpr unsigned IdleTimeoutSeconds = 30;
    // The threads that read requests and write answers behind the front.
    static constexpr unsigned PoolThreads = 2;
    // TLS 1.2 and 1.3 with GnuTLS's usual choice of ciphers.
    static constexpr const char* TlsPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

private:
    explicit HttpSev(HttpHandler handler);
    struct Pending;
    // Counts a request in, unless the server is stopping.
    bool Admit();
    // Runs the handler for a suspended connection on a thread of its own, then resumes it.
    void Dispatch(MHD_Connection* connection, Pending* pending);

    HttpHandler handler_;
    std::mutex mutex_;
    std::condition_variable handled_;
    unsigned running_ = 0;  // handlers in progress
    bool stopping_ = false;
    MHD_Daemon* daemon_ = nullptr;
    std::unique_ptr<HttpFront> front_;  // stopped before the daemon
    std::uint16_t port_ = 0;

    friend struct HttpSevCallbacks;
};

}  // namespace qbx::service
