#pragma once
// The certificate and key of the command interface's TLS: made here when the administrator
// brings none, and described by its SHA-256 fingerprint, which clients pin.

#include "secret/Secret.h"

#include <string>
#include <string_view>

namespace qbx::service {

struct TlsCredentials {
    std::string certificatePem;
    secret::Secret keyPem;
};

// A fresh ECDSA P-256 key and a self-signed certificate for it, valid for ten years, naming
// hostName (common name and DNS name), "localhost" and 127.0.0.1. Throws ServiceError.
TlsCredentials CreateSelfSignedCertificate(std::string_view hostName);

// The SHA-256 fingerprint of the certificate's DER form as uppercase hex pairs joined by ":"
// (the form "openssl x509 -fingerprint -sha256" prints). Throws ServiceError when the text holds
// no certificate.
std::string CertificateFingerprint(std::string_view certificatePem);

// Throws ServiceError when the key does not belong to the certificate or either does not load.
void CheckKeyMatchesCertificate(const TlsCredentials& credentials);

}  // namespace qbx::service
