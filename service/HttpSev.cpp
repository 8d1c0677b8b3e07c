#include "service/HttpSev.h"

#include "platform/FileUpdate.h"
#include "platform/UniqueFd.h"
#include "service/ServiceError.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qbx::service {

struct HttpSevCallbacks {
    static MHD_Result Queue(MHD_Connection* connection, const HttpReply& reply) {
        MHD_Response* response =
            MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
        if (response == nullptr) return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html");
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        const MHD_Result queued = MHD_queue_response(connection, reply.status, response);
        MHD_destroy_response(response);
        return queued;
    }

    // Answers at the first call, before any request body is read: no request body is looked at.
    static MHD_Result Access(void* server, MHD_Connection* connection, const char* url, const char* method,
                             const char*, const char*, std::size_t*, void**) {
        const std::string_view name(method);
        if (name != MHD_HTTP_METHOD_GET && name != MHD_HTTP_METHOD_POST && name != MHD_HTTP_METHOD_HEAD)
            return Queue(connection, HttpReply{MHD_HTTP_NOT_IMPLEMENTED, {}});
        return Queue(connection, static_cast<HttpSev*>(server)->handler_(name, url));
    }
};

namespace {

std::string AddressText(in_addr address, std::uint16_t port) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

platform::UniqueFd ListenSocket(in_addr address, std::uint16_t port) {
    const auto failed = [&] {
        return ServiceError("cannot listen on " + AddressText(address, port) + ": " +
                            platform::SystemErrorText(errno));
    };
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) throw failed();
    const int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    local.sin_port = htons(port);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(fd.Get(), HttpSev::ListenBacklog) != 0)
        throw failed();
    return fd;
}

std::uint16_t BoundPort(int fd) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
}

}  // namespace

std::unique_ptr<HttpSev> HttpSev::Start(in_addr address, std::uint16_t port, HttpHandler handler) {
    std::unique_ptr<HttpSev> server(new HttpSev(std::move(handler)));
    platform::UniqueFd listener = ListenSocket(address, port);
    server->port_ = BoundPort(listener.Get());
    server->daemon_ = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_TURBO, 0, nullptr,
        nullptr, &HttpSevCallbacks::Access, server.get(), MHD_OPTION_LISTEN_SOCKET, listener.Get(),
        MHD_OPTION_CONNECTION_TIMEOUT, IdleTimeoutSeconds, MHD_OPTION_THREAD_STACK_SIZE, ConnectionStackBytes,
        MHD_OPTION_END);
    if (server->daemon_ == nullptr) throw ServiceError("cannot start the HTTP server on " + AddressText(address, port));
    listener.Release();  // the daemon closes it when it stops
    return server;
}

HttpSev::~HttpSev() {
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

}  // namespace qbx::service
