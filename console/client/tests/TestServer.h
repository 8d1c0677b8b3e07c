#pragma once
// A stand-in for the service on 127.0.0.1: answers every request with a fixed status and body,
// over TLS with a certificate of its own or plain, or accepts connections and never answers.
// Keeps the request line of every request it read.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qbx::console::test {

// A self-signed certificate and its key, made afresh (PEM), and the certificate's SHA-256
// fingerprint as OpenSSL computes it (upper-case hex pairs joined by ":").
struct TestCertificate {
    std::string certificatePem;
    std::string keyPem;
    std::string fingerprint;
};
TestCertificate MakeCertificate();

class TestServer {
public:
    enum class Mode { Plain, Tls, Silent };

    TestServer(Mode mode, int status, std::string body, const TestCertificate* certificate = nullptr);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int Port() const { return port_; }
    std::vector<std::string> RequestLines() const;
    int Connections() const { return connections_; }

private:
    void Serve();
    void Answer(int peer);

    Mode mode_;
    int status_;
    std::string body_;
    void* tls_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requestLines_;
    std::vector<int> held_;
    std::thread thread_;
};

}  // namespace qbx::console::test
