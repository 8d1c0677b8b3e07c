#pragma once
// Where the command interface's certificate and key live, and their first-start creation.

#include "service/TlsCertificate.h"

#include <filesystem>
#include <ostream>

namespace qbx::service {

struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
    bool chosenByAdministrator = false;  // named in the settings: never made here
};

// "CertificateFile" and "CertificateKeyFile" of section "Conn"; by default
// <root>/etc/qbx/qbx_s.crt and <root>/etc/qbx/qbx_s.key.
TlsFiles ReadTlsFiles(const std::filesystem::path& settings);

// Reads both files. When neither exists at the default places, a new self-signed certificate and
// key are made there first (mode 0600) and reported on `report` with the fingerprint. Throws
// ServiceError when a file is missing otherwise, the key is readable by group or others, a file
// is unreadable, or the key does not belong to the certificate.
TlsCredentials LoadOrCreateTlsCredentials(const TlsFiles& files, std::ostream& report);

}  // namespace qbx::service
