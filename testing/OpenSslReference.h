#pragma once
// OpenSSL as an independent reference cipher for tests and benchmarks (the product's ciphers are
// its own). DES comes from OpenSSL's legacy provider.

#include <cstdint>
#include <span>
#include <vector>

namespace qbx::testing {

// DES-ECB of whole 8-byte blocks, no padding.
std::vector<std::uint8_t> OpenSslDesEcb(std::span<const std::uint8_t, 8> key, std::span<const std::uint8_t> data,
                                        bool encrypt);

// AES-128-ECB of whole 16-byte blocks, no padding.
std::vector<std::uint8_t> OpenSslAes128Ecb(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> data);

// A reusable DES-ECB context for benchmarks: transforms in place.
class OpenSslDesContext {
public:
    OpenSslDesContext(std::span<const std::uint8_t, 8> key, bool encrypt);
    ~OpenSslDesContext();
    OpenSslDesContext(const OpenSslDesContext&) = delete;
    OpenSslDesContext& operator=(const OpenSslDesContext&) = delete;
    void Transform(std::uint8_t* buffer, int length);

private:
    void* context_;
};

}  // namespace qbx::testing
