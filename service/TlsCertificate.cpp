/*
 * Makes, reads and pairs the command interface's TLS credentials with GnuTLS.
 * CreateSelfSignedCertificate generates an ECDSA P-256 key, fills in a version 3 certificate
 * through Describe, signs it with its own key and exports both as PEM. CertificateFingerprint and
 * CheckKeyMatchesCertificate import PEM text back. GnuTLS objects are held in unique_ptr with
 * deinit deleters, and library-allocated buffers are held in Datum. Each is released on every
 * path, including when Check throws a ServiceError for a negative result code.
 */
#include "service/TlsCertificate.h"

#include "service/ServiceError.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>

namespace qbx::service {
namespace {

struct CertificateDeleter {
    void operator()(gnutls_x509_crt_int* crt) const noexcept { gnutls_x509_crt_deinit(crt); }
};
struct KeyDeleter {
    void operator()(gnutls_x509_privkey_int* key) const noexcept { gnutls_x509_privkey_deinit(key); }
};
using Certificate = std::unique_ptr<gnutls_x509_crt_int, CertificateDeleter>;
using PrivateKey = std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter>;

// A buffer GnuTLS allocated; zeroed before it is freed, since it may hold a key.
class Datum {
public:
    Datum() = default;
    Datum(const Datum&) = delete;
    Datum& operator=(const Datum&) = delete;
    ~Datum() {
        if (datum_.data == nullptr) return;
        // All datum_.size bytes are wiped before the buffer goes back to GnuTLS.
        sodium_memzero(datum_.data, datum_.size);
        gnutls_free(datum_.data);
    }
    // The overloaded address-of lets a Datum be passed where an export call expects a
    // gnutls_datum_t* to fill. Each Datum here is filled once.
    gnutls_datum_t* operator&() noexcept { return &datum_; }
    std::string_view View() const noexcept { return {reinterpret_cast<const char*>(datum_.data), datum_.size}; }

private:
    gnutls_datum_t datum_{};
};

void Check(int result, std::string_view what) {
    if (result < 0) throw ServiceError("cannot " + std::string(what) + ": " + gnutls_strerror(result));
}

gnutls_datum_t DatumOf(std::string_view text) {
    // The const_cast only fits the datum's field type; the import calls here read the bytes. The
    // text must outlive the returned datum.
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                          static_cast<unsigned>(text.size())};
}

Certificate NewCertificate() {
    gnutls_x509_crt_t raw = nullptr;
    Check(gnutls_x509_crt_init(&raw), "create a certificate");
    return Certificate(raw);
}

PrivateKey NewKey() {
    gnutls_x509_privkey_t raw = nullptr;
    Check(gnutls_x509_privkey_init(&raw), "create a key");
    return PrivateKey(raw);
}

Certificate ImportCertificate(std::string_view pem) {
    Certificate certificate = NewCertificate();
    const gnutls_datum_t data = DatumOf(pem);
    Check(gnutls_x509_crt_import(certificate.get(), &data, GNUTLS_X509_FMT_PEM), "read the certificate");
    return certificate;
}

void Describe(gnutls_x509_crt_t certificate, std::string_view hostName) {
    std::array<unsigned char, 16> serial{};
    // Sixteen random bytes make the serial. Example: a first byte of 0x80 becomes 0x01 and 0xFE
    // becomes 0x7F, so the DER integer stays positive and needs no padding byte.
    Check(gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()), "draw a serial number");
    serial[0] &= 0x7F;  // a positive number
    serial[0] |= 0x01;  // without a leading zero byte
    const std::time_t now = std::time(nullptr);
    // Leap days are not counted, so this span is exactly 3650 days.
    constexpr std::time_t TenYears = 10L * 365 * 24 * 3600;
    Check(gnutls_x509_crt_set_version(certificate, 3), "set the version");
    Check(gnutls_x509_crt_set_serial(certificate, serial.data(), serial.size()), "set the serial number");
    // Validity starts an hour in the past, so a peer whose clock is slightly behind still accepts
    // the certificate.
    Check(gnutls_x509_crt_set_activation_time(certificate, now - 3600), "set the start of validity");
    Check(gnutls_x509_crt_set_expiration_time(certificate, now + TenYears), "set the end of validity");
    Check(gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, hostName.data(),
                                        static_cast<unsigned>(hostName.size())),
          "set the name");
    Check(gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_DNSNAME, hostName.data(),
                                               static_cast<unsigned>(hostName.size()), GNUTLS_FSAN_APPEND),
          "set the DNS name");
    // When hostName is localhost, the second DNS entry is skipped, so each name is listed only
    // once.
    if (hostName != "localhost")
        Check(gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_APPEND),
              "set the DNS name");
    const std::array<unsigned char, 4> loopback{127, 0, 0, 1};
    Check(gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_IPADDRESS, loopback.data(), loopback.size(),
                                               GNUTLS_FSAN_APPEND),
          "set the address");
    // The CA flag 0 marks an end-entity certificate that cannot sign others; -1 leaves out the
    // path length.
    Check(gnutls_x509_crt_set_basic_constraints(certificate, 0, -1), "set the constraints");
    Check(gnutls_x509_crt_set_key_usage(certificate, GNUTLS_KEY_DIGITAL_SIGNATURE), "set the key usage");
    Check(gnutls_x509_crt_set_key_purpose_oid(certificate, GNUTLS_KP_TLS_WWW_SERVER, 0), "set the key purpose");
}

}  // namespace

TlsCredentials CreateSelfSignedCertificate(std::string_view hostName) {
    const PrivateKey key = NewKey();
    // GNUTLS_CURVE_TO_BITS passes the curve itself where a bit count is expected.
    Check(gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "generate the key");
    const Certificate certificate = NewCertificate();
    Describe(certificate.get(), hostName);
    Check(gnutls_x509_crt_set_key(certificate.get(), key.get()), "put the key into the certificate");
    // The certificate signs itself, with the same certificate as subject and issuer, so the name
    // set in Describe becomes the issuer name as well.
    Check(gnutls_x509_crt_sign2(certificate.get(), certificate.get(), key.get(), GNUTLS_DIG_SHA256, 0),
          "sign the certificate");
    Datum certificatePem;
    Check(gnutls_x509_crt_export2(certificate.get(), GNUTLS_X509_FMT_PEM, &certificatePem), "write the certificate");
    Datum keyPem;
    Check(gnutls_x509_privkey_export2(key.get(), GNUTLS_X509_FMT_PEM, &keyPem), "write the key");
    // Both texts are copied out of the GnuTLS buffers while building the result, before the Datums
    // wipe and free them at return.
    return TlsCredentials{std::string(certificatePem.View()), secret::Secret(keyPem.View())};
}

std::string CertificateFingerprint(std::string_view certificatePem) {
    const Certificate certificate = ImportCertificate(certificatePem);
    std::array<unsigned char, 32> digest{};
    std::size_t size = digest.size();
    // size goes in as the buffer's capacity and comes back as the digest length, 32 for SHA-256.
    Check(gnutls_x509_crt_get_fingerprint(certificate.get(), GNUTLS_DIG_SHA256, digest.data(), &size),
          "compute the fingerprint");
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        char pair[4];
        // Uppercase hex separated by colons: bytes 0xAB and 0x01 give "AB:01". pair holds a colon,
        // two digits and the terminator.
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
        text += pair;
    }
    return text;
}

void CheckKeyMatchesCertificate(const TlsCredentials& credentials) {
    const Certificate certificate = ImportCertificate(credentials.certificatePem);
    const PrivateKey key = NewKey();
    const gnutls_datum_t keyData = DatumOf(credentials.keyPem.View());
    Check(gnutls_x509_privkey_import(key.get(), &keyData, GNUTLS_X509_FMT_PEM), "read the certificate's key");
    std::array<unsigned char, 64> fromKey{};
    std::array<unsigned char, 64> fromCertificate{};
    std::size_t keySize = fromKey.size();
    std::size_t certificateSize = fromCertificate.size();
    // Both sides compute the SHA-256 ID of the same public key, so a matching pair gives IDs of
    // equal length and content.
    Check(gnutls_x509_privkey_get_key_id(key.get(), GNUTLS_KEYID_USE_SHA256, fromKey.data(), &keySize),
          "identify the key");
    Check(gnutls_x509_crt_get_key_id(certificate.get(), GNUTLS_KEYID_USE_SHA256, fromCertificate.data(),
                                     &certificateSize),
          "identify the certificate's key");
    // The whole arrays are compared. Their unused tails were zeroed when they were declared, so
    // only the written bytes can differ.
    if (keySize != certificateSize || fromKey != fromCertificate)
        throw ServiceError("the certificate's key file does not belong to the certificate");
}

}  // namespace qbx::service
