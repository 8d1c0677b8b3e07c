#pragma once
// The front of the command interface: accepts each connection, ends its TLS, reads and checks
// the request head (RequestHead.h), answers a malformed head itself, and hands a sound one to the
// HTTP server over a socket pair, relaying both ways until either side closes (over plain HTTP
// it hands on the client's own socket). It also keeps the endpoint's limits: connections in
// total and per client address (over plain HTTP until it hands a socket on), and the time
// allowed for the TLS handshake and the head.
//
// Each connection is served by one thread from start to end. Threads are kept once made, and no
// more are made than connections are allowed: the TLS library keeps some memory for every thread
// that used it until the process ends.

#include "platform/UniqueFd.h"
#include "service/TlsCertificate.h"

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qbx::service {

struct HttpFrontOptions {
    const TlsCredentials* tls = nullptr;  // plain HTTP when null; kept by the caller while the front runs
    const char* tlsPriorities = nullptr;
    unsigned maxConnections = 256;
    unsigned maxConnectionsPerAddress = 32;
    // From the connection's start until its head is wholly received, the handshake included.
    std::chrono::milliseconds requestTimeLimit{10000};
    // A connection that passes nothing either way for this long is closed.
    std::chrono::milliseconds idleTimeout{30000};
};

// Takes a connected socket (the server's end of a socket pair, or the client's own) and the
// client's address; false when the server refused it.
using HandOver = std::function<bool(platform::UniqueFd socket, const sockaddr_in& client)>;

class TlsServerContext;

class HttpFront {
public:
    // Serves the listening socket until destroyed. Throws ServiceError when TLS cannot be set up.
    HttpFront(platform::UniqueFd listener, const HttpFrontOptions& options, HandOver handOver);
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;
    // Stops accepting, ends every connection in progress and joins every thread.
    ~HttpFront();

private:
    struct Accepted {
        platform::UniqueFd socket;
        sockaddr_in address{};
    };
    void Accept();
    void Work();
    // leave: gives the connection's place in the limits back (called at the latest on return).
    void Serve(Accepted accepted, const std::function<void()>& leave);
    // Plain HTTP: the head is only looked at where it waits in the socket, so a sound one is
    // handed on with the client's own socket and nothing needs relaying.
    void ServePlain(Accepted accepted);
    // Counts a connection from address in, unless a limit is reached.
    bool Admit(in_addr_t address);
    void Leave(in_addr_t address);

    const HttpFrontOptions options_;
    const HandOver handOver_;
    std::unique_ptr<TlsServerContext> tls_;
    platform::UniqueFd listener_;
    platform::UniqueFd stop_;  // readable once the front stops

    std::mutex mutex_;
    std::condition_variable queued_;
    bool stopping_ = false;
    std::deque<Accepted> queue_;
    unsigned waiting_ = 0;  // workers waiting for a connection
    unsigned connections_ = 0;
    std::unordered_map<in_addr_t, unsigned> perAddress_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace qbx::service
