/*
 * Gives tests two ways to reach a server on 127.0.0.1. Fetch builds one libcurl request per call
 * and collects body and header bytes through the Append callback. RawRequest connects a plain
 * socket and hands it to Exchange, which writes the bytes as given and reads until close or
 * silence; RawRequest then splits the reply. Both choose TLS by whether the Target names a
 * certificate, and FreePort asks the kernel for an unused port through the same Loopback address.
 */
#include "HttpClient.h"

#include "platform/UniqueFd.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace qbx::service::test {
namespace {

// libcurl write and header callback: appends size*count bytes to the std::string given as user
// pointer and returns that count, since any other return makes libcurl abort the transfer.
std::size_t Append(char* data, std::size_t size, std::size_t count, void* to) {
    static_cast<std::string*>(to)->append(data, size * count);
    return size * count;
}

}  // namespace

// Address and port go in network byte order; port 0 leaves the choice of port to the kernel on
// bind, which FreePort relies on.
sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

HttpAnswer Fetch(const Target& target, const std::string& path, const std::string& method) {
    static std::once_flag initialised;
    // libcurl's global init runs once per process, and call_once keeps concurrent first calls from
    // racing.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // The handle is cleaned up on every return and on the throw below.
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    HttpAnswer answer;
    const std::string url = (target.certificate.empty() ? "http://" : "https://") + std::string("127.0.0.1:") +
                            std::to_string(target.port) + path;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // An empty proxy string keeps libcurl from using proxy settings from the environment.
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    if (!target.certificate.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, target.certificate.c_str());
    // The host! prefix makes libcurl bind to the value as an address rather than look it up as an
    // interface name.
    if (!target.fromAddress.empty())
        curl_easy_setopt(curl.get(), CURLOPT_INTERFACE, ("host!" + target.fromAddress).c_str());
    // Sends the path unchanged, so sequences such as /../ reach the server instead of being
    // squashed.
    curl_easy_setopt(curl.get(), CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &Append);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer.headers);
    // HEAD must not wait for a body, POST gets an empty body, and any other word than GET is sent
    // as the method.
    if (method == "HEAD") {
        curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "");
    } else if (method != "GET") {
        curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // Only a completed transfer sets status; on failure status stays 0 and error holds libcurl's
    // text.
    if (const CURLcode result = curl_easy_perform(curl.get()); result == CURLE_OK)
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    else
        answer.error = curl_easy_strerror(result);
    // Only the headers are lower-cased, so tests can match names whatever case the server used.
    std::transform(answer.headers.begin(), answer.headers.end(), answer.headers.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return answer;
}

namespace {

// The bytes of one exchange over a connected socket, plain or inside TLS.
std::string Exchange(int fd, const std::string& request, bool tls) {
    // Both objects exist only for TLS and are freed on every return; no verification is
    // configured, so any server certificate is accepted.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(tls ? SSL_CTX_new(TLS_client_method()) : nullptr,
                                                              &SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> session(tls ? SSL_new(context.get()) : nullptr, &SSL_free);
    // A failed TLS setup or handshake gives an empty answer, the same as nothing arriving.
    if (tls && (!session || SSL_set_fd(session.get(), fd) != 1 || SSL_connect(session.get()) != 1)) return {};
    const auto send = [&](const char* data, std::size_t size) {
        return tls ? SSL_write(session.get(), data, static_cast<int>(size)) == static_cast<int>(size)
                   : ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    };
    // A server that answers before it has read everything may close early; its answer counts.
    static const bool ignoringPipe = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignoringPipe;
    (void)send(request.data(), request.size());
    std::string answer;
    char buffer[4096];
    pollfd ready{fd, POLLIN, 0};
    // SSL_pending covers decrypted bytes OpenSSL already holds, which poll on the socket would not
    // report; otherwise each wait lasts up to 10 s, so a silent server ends the loop.
    while ((tls && SSL_pending(session.get()) > 0) || ::poll(&ready, 1, 10000) == 1) {
        const long got = tls ? SSL_read(session.get(), buffer, sizeof buffer) : ::recv(fd, buffer, sizeof buffer, 0);
        // 0 is the peer's close and below 0 an error; either ends the read with what came so far.
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer;
}

}  // namespace

RawAnswer RawRequest(const Target& target, const std::string& request) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(target.port);
    // A failed socket or connect gives an empty RawAnswer.
    if (!fd || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    const std::string answer = Exchange(fd.Get(), request, !target.certificate.empty());
    // Example: "HTTP/1.1 200 OK\r\nA: b\r\n\r\nOK" gives status line "HTTP/1.1 200 OK" and body
    // "OK"; without any CRLF the whole answer becomes the status line and the body is empty.
    const std::size_t bodyStart = answer.find("\r\n\r\n");
    return RawAnswer{answer.substr(0, answer.find("\r\n")),
                     bodyStart == std::string::npos ? "" : answer.substr(bodyStart + 4), answer};
}

std::uint16_t FreePort() {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    // The kernel picks the port on bind and getsockname reads it back; the socket closes on
    // return, so the port may be taken again before the test uses it.
    if (!fd || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    return ntohs(address.sin_port);
}

}  // namespace qbx::service::test
