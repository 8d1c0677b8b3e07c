#pragma once
// The HTTP server of the command interface: a listening thread and one thread per connection.
// Every answer has the content type text/html and closes its connection. GET, POST and HEAD go
// to the handler (HEAD answers without the body); other methods get 501.

#include "service/HttpReply.h"

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

struct MHD_Daemon;

namespace qbx::service {

// Called on the connection's thread with the method and the document path (percent-escapes
// decoded, without the query part). Must not throw.
using HttpHandler = std::function<HttpReply(std::string_view method, std::string_view documentPath)>;

class HttpSev {
public:
    // Listens on address:port (port 0: a free port) and starts serving. Throws ServiceError
    // ("cannot listen on 0.0.0.0:7778: Address already in use") when it cannot.
    static std::unique_ptr<HttpSev> Start(in_addr address, std::uint16_t port, HttpHandler handler);
    HttpSev(const HttpSev&) = delete;
    HttpSev& operator=(const HttpSev&) = delete;
    // Stops listening and waits for the connections in progress.
    ~HttpSev();

    std::uint16_t Port() const noexcept { return port_; }

    // A request line longer than the server's per-connection memory (32 KiB: paths of some
    // 30000 characters) is answered 414. A larger pool would admit longer paths, but the server
    // clears the whole pool for every request, which costs more than all the rest of an answer.
    static constexpr int ListenBacklog = 1024;
    // A connection that sends nothing for this long is closed, so idle clients hold no threads.
    static constexpr unsigned IdleTimeoutSeconds = 30;
    // A connection's thread needs little stack; a small one is quicker to set up for every
    // connection than the default 8 MiB.
    static constexpr std::size_t ConnectionStackBytes = 256 * 1024;

private:
    explicit HttpSev(HttpHandler handler) : handler_(std::move(handler)) {}

    HttpHandler handler_;
    MHD_Daemon* daemon_ = nullptr;
    std::uint16_t port_ = 0;

    friend struct HttpSevCallbacks;
};

}  // namespace qbx::service
