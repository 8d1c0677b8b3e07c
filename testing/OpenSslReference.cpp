/*
 * Gives OpenSSL's DES-ECB and AES-128-ECB results through the EVP interface. Start fetches the
 * named cipher and sets up a context with padding off, and Run passes the whole input through one
 * update and one final call. The unique_ptr deleters free the cipher and context on every path,
 * including when Check throws. OpenSslDesContext keeps the context from Start across calls and
 * frees it in its destructor.
 */
#include "OpenSslReference.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <stdexcept>

namespace qbx::testing {
namespace {

struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;
using Cipher = std::unique_ptr<EVP_CIPHER, CipherFree>;

void Check(int ok, const char* what) {
    // EVP calls report success as 1; any other value throws a runtime_error naming the step.
    if (ok != 1) throw std::runtime_error(std::string("OpenSSL: ") + what + " failed");
}

Cipher Fetch(const char* name, const char* properties) {
    // DES lives in the legacy provider; loading it once for the process is enough.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading legacy explicitly stops OpenSSL from loading the default provider by itself, so
    // default is loaded as well for AES. If either load fails, its static stays null and every
    // later fetch throws.
    static OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
    if (legacy == nullptr || fallback == nullptr) throw std::runtime_error("OpenSSL: providers not available");
    Cipher cipher(EVP_CIPHER_fetch(nullptr, name, properties));
    if (!cipher) throw std::runtime_error(std::string("OpenSSL: no cipher ") + name);
    return cipher;
}

Context Start(const char* name, const char* properties, const std::uint8_t* key, bool encrypt) {
    Cipher cipher = Fetch(name, properties);
    Context context(EVP_CIPHER_CTX_new());
    if (!context) throw std::runtime_error("OpenSSL: no context");
    Check(EVP_CipherInit_ex2(context.get(), cipher.get(), key, nullptr, encrypt ? 1 : 0, nullptr), "init");
    // With padding off, input that is not a whole number of blocks makes the final call fail, so
    // Run throws instead of padding.
    Check(EVP_CIPHER_CTX_set_padding(context.get(), 0), "set_padding");
    return context;
}

std::vector<std::uint8_t> Run(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(data.size() + 32);
    int written = 0;
    int tail = 0;
    Check(EVP_CipherUpdate(context, out.data(), &written, data.data(), static_cast<int>(data.size())), "update");
    Check(EVP_CipherFinal_ex(context, out.data() + written, &tail), "final");
    out.resize(static_cast<std::size_t>(written + tail));
    return out;
}

}  // namespace

std::vector<std::uint8_t> OpenSslDesEcb(std::span<const std::uint8_t, 8> key, std::span<const std::uint8_t> data,
                                        bool encrypt) {
    // The property query takes DES only from the legacy provider.
    Context context = Start("DES-ECB", "provider=legacy", key.data(), encrypt);
    return Run(context.get(), data);
}

std::vector<std::uint8_t> OpenSslAes128Ecb(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> data) {
    Context context = Start("AES-128-ECB", nullptr, key.data(), true);
    return Run(context.get(), data);
}

OpenSslDesContext::OpenSslDesContext(std::span<const std::uint8_t, 8> key, bool encrypt)
    : context_(Start("DES-ECB", "provider=legacy", key.data(), encrypt).release()) {}

OpenSslDesContext::~OpenSslDesContext() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_)); }

// There is no final call, so the context stays usable for the next Transform; the count in written
// is not returned.
void OpenSslDesContext::Transform(std::uint8_t* buffer, int length) {
    int written = 0;
    Check(EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(context_), buffer, &written, buffer, length), "update");
}

}  // namespace qbx::testing
