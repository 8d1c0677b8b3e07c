/*
 * Prints the command interface's certificate fingerprint, exiting 1 when TLS is off or when
 * loading or creating the certificate fails.
 */
#include "service/Fingerprint.h"

#include "service/ServiceSettings.h"
#include "service/TlsFiles.h"

#include <exception>

namespace qbx::service {

int FingerprintCommand(const std::filesystem::path& settings, std::ostream& out, std::ostream& err) {
    // Checked outside the try, so an error from reading this setting is not turned into exit 1.
    if (!ReadTlsEnabled(settings)) {
        err << "QBX_S: the command interface speaks plain HTTP (Tls=0 in section Conn of " << settings.string()
            << "); it has no certificate\n";
        return 1;
    }
    try {
        // The credentials may be created here and their notes go to err; any exception in loading,
        // creating or hashing ends in exit 1.
        out << CertificateFingerprint(LoadOrCreateTlsCredentials(ReadTlsFiles(settings), err).certificatePem) << '\n';
    } catch (const std::exception& error) {
        err << "QBX_S: " << error.what() << '\n';
        return 1;
    }
    return 0;
}

}  // namespace qbx::service
