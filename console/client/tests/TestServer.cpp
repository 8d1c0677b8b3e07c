/*
 * Implements the loopback test server and its certificate maker. MakeCertificate creates a
 * self-signed P-256 certificate valid from a minute ago for an hour, and returns it and its key as
 * PEM together with its SHA-256 fingerprint. The constructor loads that PEM into a TLS context in
 * Tls mode, binds an ephemeral loopback port and starts a thread running Serve. Serve accepts
 * connections until the listener is shut down and hands each one to Answer, except in Silent mode,
 * where connections are held open unanswered. Answer reads up to the end of the headers, records
 * the first line under the mutex and writes the fixed response. The destructor stops the loop
 * before it closes any descriptor.
 */
#include "TestServer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace qbx::console::test {
namespace {

// Adapts an OpenSSL free function to unique_ptr, so each object is released on every path,
// including a throw from Require.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

// The memory BIO's contents are not null-terminated, so the returned length bounds the copy.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Formats the digest as upper-case hex pairs joined by ':'. SHA-256 gives 32 bytes, so 95
// characters: a byte 0x3F becomes "3F".
std::string Fingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha256(), digest, &length);
    static const char Hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i != 0) text += ':';
        text += Hex[digest[i] >> 4];
        text += Hex[digest[i] & 15];
    }
    return text;
}

// Turns a failed setup step into an exception, so a test fails loudly instead of running against a
// half-built server.
void Require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

}  // namespace

TestCertificate MakeCertificate() {
    KeyPtr key(EVP_EC_gen("P-256"));
    CertPtr certificate(X509_new());
    Require(key && certificate, "cannot make a key");
    // The version field counts from 0, so 2 marks an X.509 v3 certificate.
    X509_set_version(certificate.get(), 2);
    // The serial number is derived from the process id and the current time.
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), static_cast<long>(::getpid()) ^ ::time(nullptr));
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // A length of -1 takes the string up to its terminating null; a location of -1 appends the
    // entry.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer equal to subject, signed with its own key: the certificate is self-signed.
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    Require(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "cannot sign");

    BioPtr certificateText(BIO_new(BIO_s_mem()));
    BioPtr keyText(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(certificateText.get(), certificate.get());
    // The key is written without encryption, so the server can load it without a passphrase.
    PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return {BioText(certificateText.get()), BioText(keyText.get()), Fingerprint(certificate.get())};
}

TestServer::TestServer(Mode mode, int status, std::string body, const TestCertificate* certificate)
    : mode_(mode), status_(status), body_(std::move(body)) {
    if (mode == Mode::Tls) {
        Require(certificate != nullptr, "TLS needs a certificate");
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        // Length -1 reads up to the null terminator, which std::string data always has.
        BioPtr certificateText(BIO_new_mem_buf(certificate->certificatePem.data(), -1));
        BioPtr keyText(BIO_new_mem_buf(certificate->keyPem.data(), -1));
        CertPtr x509(PEM_read_bio_X509(certificateText.get(), nullptr, nullptr, nullptr));
        KeyPtr key(PEM_read_bio_PrivateKey(keyText.get(), nullptr, nullptr, nullptr));
        // The context takes its own references to the certificate and key, so the local owners may
        // free theirs at the end of this block.
        Require(context && x509 && key && SSL_CTX_use_certificate(context, x509.get()) == 1 &&
                    SSL_CTX_use_PrivateKey(context, key.get()) == 1,
                "cannot set up TLS");
        // Kept as void*, and cast back to SSL_CTX* in Answer and in the destructor.
        tls_ = context;
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the zero-initialized address, so bind picks a free port and
    // getsockname reads it back into port_.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    Require(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener_, 16) == 0 &&
                ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
            "cannot listen");
    port_ = ntohs(address.sin_port);
    // Started last, after tls_, listener_ and port_ are set, since Serve reads them.
    thread_ = std::thread([this] { Serve(); });
}

// Shutting the listener down makes the blocked accept4 fail, so Serve returns. Joining before
// close keeps the descriptor from being closed while the thread still uses it.
TestServer::~TestServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    // Silent-mode connections are closed only here, so until then a client waits without an
    // answer.
    for (const int peer : held_) ::close(peer);
    if (tls_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

// Returns a copy taken under the mutex, since the serving thread appends concurrently.
std::vector<std::string> TestServer::RequestLines() const {
    const std::lock_guard lock(mutex_);
    return requestLines_;
}

void TestServer::Serve() {
    for (;;) {
        const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        // Counts every accepted connection, including those whose handshake later fails.
        ++connections_;
        if (mode_ == Mode::Silent) {
            held_.push_back(peer);  // accepted, never read, never answered
            continue;
        }
        // A 10-second receive limit keeps a client that never sends from blocking the loop
        // forever. It also bounds SSL_read, which reads the same socket.
        const timeval limit{10, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        Answer(peer);
        ::close(peer);
    }
}

void TestServer::Answer(int peer) {
    // A null SSL means plain mode; the receive and send helpers below choose socket or TLS calls
    // from that.
    SslPtr ssl(tls_ != nullptr ? SSL_new(static_cast<SSL_CTX*>(tls_)) : nullptr);
    if (ssl) {
        SSL_set_fd(ssl.get(), peer);
        // A failed handshake records no request line, and its error queue is cleared so later
        // handshakes start clean.
        if (SSL_accept(ssl.get()) != 1) {
            ERR_clear_error();
            return;  // the client gave up in the handshake
        }
    }
    auto receive = [&](char* buffer, int size) {
        // Only the read size is used, so the result of recv is narrowed to int.
        return ssl ? SSL_read(ssl.get(), buffer, size) : static_cast<int>(::recv(peer, buffer, size, 0));
    };
    auto send = [&](const std::string& text) {
        if (ssl)
            SSL_write(ssl.get(), text.data(), static_cast<int>(text.size()));
        else [[maybe_unused]]
            const auto sent = ::send(peer, text.data(), text.size(), MSG_NOSIGNAL);
    };
    std::string request;
    char buffer[4096];
    // Reads until the blank line that ends the headers, or until the peer closes or errs. A
    // request body is never read.
    while (request.find("\r\n\r\n") == std::string::npos) {
        const int got = receive(buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    {
        const std::lock_guard lock(mutex_);
        // Records the text before the first CRLF, which is all of what was read if no CRLF came,
        // or an empty string if nothing came.
        requestLines_.push_back(request.substr(0, request.find("\r\n")));
    }
    // Sends a fixed response whatever the request was: the chosen status, a Content-Length for the
    // body, and Connection: close.
    send("HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_);
    // A close_notify is sent before the socket is closed.
    if (ssl) SSL_shutdown(ssl.get());
}

}  // namespace qbx::console::test
