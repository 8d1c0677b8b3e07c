/*
 * Builds command texts and sends each as one GET whose path is the hex-chain encoding of the text,
 * checking the service's certificate against a pinned SHA-256 fingerprint. Exchange sets libcurl
 * options through SetTransport. For TLS, libcurl calls InstallPinCheck with the SSL_CTX, which
 * makes VerifyPinned OpenSSL's certificate check. VerifyPinned records what it saw in a PinCheck
 * on Exchange's stack, and after curl_easy_perform Exchange reads it to tell an unknown or changed
 * certificate from a network failure. FingerprintText puts every fingerprint into one form so both
 * sides of the comparison agree.
 */
#include "ServiceRequest.h"

#include "console/cipher/HexChain.h"
#include "console/cipher/HexText.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <memory>

namespace qbx::console {
namespace {

constexpr long ConnectTimeoutSeconds = 5;
constexpr long RequestTimeoutSeconds = 30;

struct CurlFree {
    void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};

// libcurl write callback: appends each block to the Secret given as WRITEDATA. Returning the full
// size tells libcurl the whole block was taken.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<secret::Secret*>(body)->Append(std::string_view(data, size * count));
    return size * count;
}

// What the handshake compares and what it saw.
struct PinCheck {
    // Holds the FingerprintText form of the pin, or empty when there is no pin or it is malformed;
    // presented stays empty until the handshake reaches the check.
    std::string pinned;
    std::string presented;
};

// Replaces the chain verification: the server's own certificate must be the pinned one. Runs
// inside the handshake, so a refused server is never sent the request.
int VerifyPinned(X509_STORE_CTX* store, void* argument) {
    auto* check = static_cast<PinCheck*>(argument);
    X509* certificate = X509_STORE_CTX_get0_cert(store);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Returning 0 fails the handshake. With no certificate or no digest, presented stays empty,
    // and Exchange then reports the service as unreachable, not as a changed certificate.
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return 0;
    check->presented =
        FingerprintText(cipher::BytesToHex(std::string_view(reinterpret_cast<const char*>(digest), length)))
            .value_or("");
    // An empty pin never matches, so on first contact the handshake fails only after the
    // fingerprint has been recorded. No request is sent, and the caller gets UnknownCertificate.
    const bool trusted = !check->pinned.empty() && check->pinned == check->presented;
    if (!trusted) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return trusted ? 1 : 0;
}

CURLcode InstallPinCheck(CURL*, void* context, void* check) {
    auto* ssl = static_cast<SSL_CTX*>(context);
    // SSL_VERIFY_PEER makes a return of 0 from the verify callback fail the handshake, even though
    // libcurl's own peer check is switched off in SetTransport.
    SSL_CTX_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ssl, VerifyPinned, check);
    return CURLE_OK;
}

// No proxy from the environment, the time limits, one protocol, no redirect.
bool SetTransport(CURL* curl, const ServiceEndpoint& endpoint, PinCheck& check, char* errorText) {
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    // libcurl then uses no signals, which it requires when requests run on more than one thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy together with "*" in no-proxy keeps libcurl from taking a proxy from
    // variables such as http_proxy.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, ConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, RequestTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Only the scheme the endpoint names is allowed, so the URL cannot switch to another protocol.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, endpoint.tls ? "https" : "http");
    if (!endpoint.tls) return true;
    // The pin replaces the certificate authorities and the host name check.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    // No session reuse: a resumed TLS session can skip certificate verification, and the pin must
    // be checked on every connection.
    curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // Only these two options are checked, because without the SSL_CTX hook no pin would be checked
    // at all; Exchange then refuses to send.
    return curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, InstallPinCheck) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &check) == CURLE_OK;
}

// Plain HTTP carries passwords in the clear, so it goes no further than this machine (where the
// service then listens).
bool IsLoopback(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

ServiceAnswer Unreachable(std::string error) {
    ServiceAnswer answer;
    answer.error = std::move(error);
    return answer;
}

}  // namespace

secret::Secret BuildCommandText(std::string_view command, const std::vector<CommandLine>& lines) {
    secret::Secret text("aFlag=");
    text.Append(command);
    text.Append("\r\n");
    for (const auto& [name, value] : lines) {
        text.Append(name);
        text.Append("=");
        text.Append(value.View());
        text.Append("\r\n");
    }
    return text;
}

std::string BaseUrlOf(const ServiceEndpoint& endpoint) {
    return (endpoint.tls ? "https://" : "http://") + endpoint.host + ":" + std::to_string(endpoint.port) + "/";
}

ServiceAnswer Exchange(const ServiceEndpoint& endpoint, std::string_view commandText, std::string_view commandKey,
                       std::string_view pinned) {
    if (!endpoint.tls && !IsLoopback(endpoint.host))
        return Unreachable("plain HTTP (Conn/Tls=0) is used only with the service on this machine, 127.0.0.1");
    const std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return Unreachable("the HTTP client could not be set up");
    // The pin is normalized the same way VerifyPinned normalizes the digest. A malformed pin
    // becomes empty and is treated like no pin.
    PinCheck check{FingerprintText(pinned).value_or(""), ""};
    // libcurl writes a detailed message here; the buffer starts empty so an empty buffer
    // afterwards means falling back to curl_easy_strerror.
    char errorText[CURL_ERROR_SIZE] = "";
    if (!SetTransport(curl.get(), endpoint, check, errorText))
        return Unreachable("this HTTP client cannot check the service's certificate");

    // Anybody can decode the encoded text, so the address is as secret as the command text.
    std::string encoded = cipher::HexChainEncode(commandText, commandKey);
    // The URL is held as a Secret and the encoded copy is wiped, because the path carries the
    // whole command text.
    secret::Secret url(BaseUrlOf(endpoint));
    url.Append(encoded);
    secret::Secret::Wipe(encoded);
    ServiceAnswer answer;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.Data());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
    const CURLcode result = curl_easy_perform(curl.get());
    // Checked before the curl result, because a refused certificate also makes perform fail. A
    // non-empty presented that differs from the pin means the handshake refused it. Any body is
    // cleared.
    if (endpoint.tls && !check.presented.empty() && check.presented != check.pinned) {
        answer.kind =
            check.pinned.empty() ? ServiceAnswer::Kind::UnknownCertificate : ServiceAnswer::Kind::CertificateChanged;
        answer.presented = check.presented;
        answer.body.Clear();
        return answer;
    }
    if (result != CURLE_OK) {
        const std::string why = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
        // A timeout wraps libcurl's text as "no answer in time (...)"; other failures pass its
        // text unchanged.
        return Unreachable(result == CURLE_OPERATION_TIMEDOUT ? "no answer in time (" + why + ")" : why);
    }
    answer.kind = ServiceAnswer::Kind::Answered;
    // The HTTP status is read only after a completed transfer; on every other path it stays 0.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

std::optional<secret::Secret> SendRequest(const ServiceEndpoint& endpoint, std::string_view commandText,
                                          std::string_view commandKey, std::string_view pinned) {
    ServiceAnswer answer = Exchange(endpoint, commandText, commandKey, pinned);
    // Every kind other than Answered, and every status but 200, gives nothing, so callers cannot
    // tell these cases apart.
    if (answer.kind != ServiceAnswer::Kind::Answered || answer.status != 200) return std::nullopt;
    return std::move(answer.body);
}

std::optional<std::string> FingerprintText(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        if (c == ':' || c == ' ') continue;
        // Colons and blanks are skipped anywhere; any other non-hex character rejects the whole
        // text.
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // 64 hex digits are the 32 bytes of a SHA-256 digest. For example, "ab cd ef…" (64 digits)
    // becomes "AB:CD:EF:…" with 31 colons.
    if (digits.size() != 64) return std::nullopt;
    std::string shown;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        if (i != 0) shown += ':';
        shown.append(digits, i, 2);
    }
    return shown;
}

}  // namespace qbx::console
