#include "service/HttpSev.h"

#include "platform/FileUpdate.h"
#include "service/AsciiText.h"
#include "platform/UniqueFd.h"
#include "service/HttpFront.h"
#include "service/ServiceError.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <sodium.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace qbx::service {
namespace {

// "%XY" with two hex digits becomes that byte, NUL included; anything else stays as it is.
std::string PercentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int high = text[i] == '%' && i + 2 < text.size() ? HexDigitValue(text[i + 1]) : -1;
        const int low = high >= 0 ? HexDigitValue(text[i + 2]) : -1;
        if (low < 0) {
            decoded += text[i];
            continue;
        }
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

std::string ClientAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr || info->client_addr->sa_family != AF_INET) return "?";
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr, text, sizeof text);
    return text;
}

// The answer's own copy of the body, zeroed when the server lets it go: a body may be the key.
void WipeAndFree(void* body) {
    auto* text = static_cast<std::string*>(body);
    sodium_memzero(text->data(), text->size());
    delete text;
}

}  // namespace

struct HttpSev::Pending {
    HttpRequest request;
    HttpReply reply;
};

struct HttpSevCallbacks {
    static MHD_Result Queue(MHD_Connection* connection, const HttpReply& reply) {
        auto* body = new std::string(reply.body);
        MHD_Response* response =
            MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), &WipeAndFree, body);
        if (response == nullptr) {
            WipeAndFree(body);
            return MHD_NO;
        }
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html");
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        const MHD_Result queued = MHD_queue_response(connection, reply.status, response);
        MHD_destroy_response(response);
        return queued;
    }

    // First call, once the request line and headers are in (no request body is looked at): the
    // connection is suspended while the handler runs. Second call, after the resume: the answer.
    static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                             const char*, std::size_t*, void** requestContext) {
        auto* server = static_cast<HttpSev*>(cls);
        if (auto* pending = static_cast<HttpSev::Pending*>(*requestContext)) {
            const MHD_Result queued = Queue(connection, pending->reply);
            secret::Secret::Wipe(pending->reply.body);
            return queued;
        }
        const std::string_view name(method);
        if (name != MHD_HTTP_METHOD_GET && name != MHD_HTTP_METHOD_POST && name != MHD_HTTP_METHOD_HEAD)
            return Queue(connection, HttpReply{MHD_HTTP_NOT_IMPLEMENTED, {}});
        if (!server->Admit()) return Queue(connection, HttpReply{MHD_HTTP_SERVICE_UNAVAILABLE, {}});
        auto* pending = new HttpSev::Pending{HttpRequest{name, PercentDecoded(url), ClientAddress(connection)}, {}};
        *requestContext = pending;
        MHD_suspend_connection(connection);
        server->Dispatch(connection, pending);
        return MHD_YES;
    }

    static void Completed(void*, MHD_Connection*, void** requestContext, MHD_RequestTerminationCode) {
        delete static_cast<HttpSev::Pending*>(*requestContext);
        *requestContext = nullptr;
    }

    // The path reaches Access as it was sent; PercentDecoded keeps the NUL bytes that the
    // server's own decoding would cut the path at.
    static std::size_t KeepEscaped(void*, MHD_Connection*, char* text) { return std::strlen(text); }
};

namespace {

std::string AddressText(in_addr address, std::uint16_t port) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

platform::UniqueFd ListenSocket(in_addr address, std::uint16_t port) {
    const auto failed = [&] {
        return ServiceError("cannot listen on " + AddressText(address, port) + ": " + platform::SystemErrorText(errno));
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

HttpSev::HttpSev(HttpHandler handler) : handler_(std::move(handler)) {}

bool HttpSev::Admit() {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    ++running_;
    return true;
}

void HttpSev::Dispatch(MHD_Connection* connection, Pending* pending) {
    const auto handle = [this, connection, pending] {
        pending->reply = handler_(pending->request);
        secret::Secret::Wipe(pending->request.documentPath);
        MHD_resume_connection(connection);
        std::lock_guard lock(mutex_);
        --running_;
        handled_.notify_all();
    };
    try {
        std::thread(handle).detach();
    } catch (const std::system_error&) {
        handle();  // no thread to be had: the pool thread handles it itself
    }
}

std::unique_ptr<HttpSev> HttpSev::Start(const HttpSevOptions& options, HttpHandler handler) {
    std::unique_ptr<HttpSev> server(new HttpSev(std::move(handler)));
    platform::UniqueFd listener = ListenSocket(options.address, options.port);
    server->port_ = BoundPort(listener.Get());
    // Over TLS the front keeps the limits on connections for their whole life; the server's own
    // are twice as high, as a backstop that a connection the front has just let go, and the
    // server not yet, never hits. Over plain HTTP the front keeps them until it hands a socket
    // on, and the server from then on.
    const unsigned headroom = options.tls ? 2 : 1;
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO |
                           MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;
    server->daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &HttpSevCallbacks::Access, server.get(), MHD_OPTION_CONNECTION_TIMEOUT,
        IdleTimeoutSeconds, MHD_OPTION_THREAD_POOL_SIZE, PoolThreads, MHD_OPTION_CONNECTION_LIMIT,
        headroom * options.maxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        headroom * options.maxConnectionsPerAddress, MHD_OPTION_UNESCAPE_CALLBACK, &HttpSevCallbacks::KeepEscaped,
        nullptr, MHD_OPTION_NOTIFY_COMPLETED, &HttpSevCallbacks::Completed, nullptr, MHD_OPTION_END);
    if (server->daemon_ == nullptr)
        throw ServiceError("cannot start the HTTP server on " + AddressText(options.address, options.port));
    HttpFrontOptions front;
    front.tls = options.tls;
    front.tlsPriorities = TlsPriorities;
    front.maxConnections = options.maxConnections;
    front.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
    front.requestTimeLimit = options.requestTimeLimit;
    front.idleTimeout = std::chrono::seconds(IdleTimeoutSeconds);
    MHD_Daemon* const daemon = server->daemon_;
    server->front_ = std::make_unique<HttpFront>(
        std::move(listener), front, [daemon](platform::UniqueFd socket, const sockaddr_in& client) {
            // The server closes the socket itself when it refuses it.
            return MHD_add_connection(daemon, socket.Release(), reinterpret_cast<const sockaddr*>(&client),
                                      sizeof client) == MHD_YES;
        });
    return server;
}

HttpSev::~HttpSev() {
    if (daemon_ == nullptr) return;
    front_.reset();
    // Suspended connections must all be resumed before the server stops.
    std::unique_lock lock(mutex_);
    stopping_ = true;
    handled_.wait(lock, [this] { return running_ == 0; });
    lock.unlock();
    MHD_stop_daemon(daemon_);
}

}  // namespace qbx::service
