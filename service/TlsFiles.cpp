/*
 * Finds the command interface's certificate and key files from the settings, loads them, and makes
 * a self-signed pair at the default places on a first start. ReadTlsFiles picks the two paths and
 * records whether the settings named either one. LoadOrCreateTlsCredentials then creates the pair,
 * refuses to start, or reads it. It checks the key file's mode before reading the key, and checks
 * that key and certificate match after both are read.
 */
#include "service/TlsFiles.h"

#include "platform/FileUpdate.h"
#include "platform/Profile.h"
#include "platform/Root.h"
#include "service/PrivateFile.h"
#include "service/ServiceError.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

namespace qbx::service {
namespace {

// The buffer is zeroed and gethostname gets one byte less than its size, so the last byte stays
// '\0' even when the name is truncated. A failed call or an empty name gives "localhost".
std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

// Reads errno when the error is built, so it must be called right after the failed read, before
// other calls can change errno.
ServiceError Unreadable(const std::filesystem::path& file) {
    return ServiceError("cannot read " + file.string() + ": " + platform::SystemErrorText(errno));
}

// The key is stored first; when that store returns false the certificate is not written and
// nothing is reported, and the caller reads whatever files are there.
void CreateAtDefaultPlaces(const TlsFiles& files, std::ostream& report) {
    const TlsCredentials made = CreateSelfSignedCertificate(HostName());
    if (!StoreNewPrivateFile(files.key, made.keyPem.View())) return;  // another process made them
    StoreNewPrivateFile(files.certificate, made.certificatePem);
    report << "QBX_S: made a new certificate for the command interface, " << files.certificate.string()
           << ", SHA-256 fingerprint " << CertificateFingerprint(made.certificatePem) << '\n';
}

}  // namespace

TlsFiles ReadTlsFiles(const std::filesystem::path& settings) {
    const std::string certificate = platform::ReadProfileString(settings, "Conn", "CertificateFile", "");
    const std::string key = platform::ReadProfileString(settings, "Conn", "CertificateKeyFile", "");
    // An empty setting counts as unset. Naming either file marks both as chosen, so with only
    // CertificateFile set and both files absent, the result is an error rather than a new pair at
    // the default key place.
    return TlsFiles{certificate.empty() ? platform::RootPath("/etc/qbx/qbx_s.crt") : std::filesystem::path(certificate),
                    key.empty() ? platform::RootPath("/etc/qbx/qbx_s.key") : std::filesystem::path(key),
                    !certificate.empty() || !key.empty()};
}

TlsCredentials LoadOrCreateTlsCredentials(const TlsFiles& files, std::ostream& report) {
    const bool certificateExists = FileMode(files.certificate).has_value();
    const bool keyExists = FileMode(files.key).has_value();
    // Cases: both absent and not chosen means create; one absent means throw, naming the absent
    // one. Both absent but chosen also throws: certificateExists is false, so the message names
    // the certificate file and omits the "remove both" hint.
    if (!certificateExists && !keyExists && !files.chosenByAdministrator)
        CreateAtDefaultPlaces(files, report);
    else if (!certificateExists || !keyExists)
        throw ServiceError("the command interface's " + std::string(certificateExists ? "key " : "certificate ") +
                           (certificateExists ? files.key : files.certificate).string() + " is missing; restore it" +
                           (files.chosenByAdministrator ? "" : ", or remove both files to have new ones made"));
    // The mode is checked before the key is read, so a key that others may read is refused without
    // its contents being loaded.
    RequirePrivateMode(files.key, "the certificate's key");
    std::optional<std::string> key = platform::ReadWholeFile(files.key);
    if (!key) throw Unreadable(files.key);
    // The key text is moved into a Secret right after the read, before the certificate is touched.
    TlsCredentials credentials{{}, secret::Secret::Take(*key)};
    std::optional<std::string> certificate = platform::ReadWholeFile(files.certificate);
    if (!certificate) throw Unreadable(files.certificate);
    credentials.certificatePem = std::move(*certificate);
    // Checked last, once both texts are in hand; a mismatch throws and no credentials are
    // returned.
    CheckKeyMatchesCertificate(credentials);
    return credentials;
}

}  // namespace qbx::service
