#pragma once
// The client side of the service's command interface: a command text of name=value lines (each
// ended by CR LF), hex-chain encoded under the command key, sent as one GET over TLS.
//
// The service's certificate is pinned the way ssh pins host keys: by the SHA-256 fingerprint of
// the whole certificate (its DER form, what `openssl x509 -noout -fingerprint -sha256` prints).
// The fingerprint is checked inside the TLS handshake, before a byte of the request is sent; a
// server whose certificate has no pin yet, or another one, gets nothing. No proxy is used;
// connecting (with the handshake) may take 5 s, the whole request 30 s.

#include "secret/Secret.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbx::console {

using CommandLine = std::pair<std::string, secret::Secret>;  // name, value (a password, say)

// "aFlag=" + command, then each further line, every line ended by CR LF. Values go unchanged
// (no trimming, no escaping); they must not hold a line break. The text carries passwords, so it
// is held as a secret.
secret::Secret BuildCommandText(std::string_view command, const std::vector<CommandLine>& lines);

struct ServiceEndpoint {
    std::string host;
    int port = 7778;
    bool tls = true;  // plain HTTP only where the service is set up without TLS, and only to 127.0.0.1
};

// "https://" (or "http://") + host + ":" + port + "/"
std::string BaseUrlOf(const ServiceEndpoint& endpoint);

struct ServiceAnswer {
    enum class Kind {
        Answered,            // status and body hold what the service sent
        Unreachable,         // error says why
        UnknownCertificate,  // no pin yet: presented is the certificate's fingerprint
        CertificateChanged,  // presented differs from the pin
    };
    Kind kind = Kind::Unreachable;
    long status = 0;
    secret::Secret body;  // the data key, for GetQBXKey
    std::string error;
    std::string presented;
};

// GETs the base URL + the encoded command text. pinned is the fingerprint accepted for this
// endpoint (any form FingerprintText accepts), empty when none is; plain HTTP ignores it.
ServiceAnswer Exchange(const ServiceEndpoint& endpoint, std::string_view commandText, std::string_view commandKey,
                       std::string_view pinned);

// The body of a status-200 answer; nothing when the service cannot be reached, is not the pinned
// one, or answers with an error status.
std::optional<secret::Secret> SendRequest(const ServiceEndpoint& endpoint, std::string_view commandText,
                                          std::string_view commandKey, std::string_view pinned);

// A SHA-256 fingerprint in its one shown form: 32 upper-case hex pairs joined by ":". Takes the
// digits in either case, with or without ":" or blanks between them; nothing when they are not
// 64 hex digits.
std::optional<std::string> FingerprintText(std::string_view text);

}  // namespace qbx::console
