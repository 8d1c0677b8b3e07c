/*
 * Seals and opens passphrase-protected key backups with libsodium: SealKeyBackup builds the fixed
 * header, derives a key from the passphrase with Argon2id over a fresh salt and the given costs,
 * and encrypts the stored form of the material after it. OpenKeyBackup reads the same header back
 * and rejects layouts and costs that do not fit before spending any work on the derivation. It
 * then lets the authentication tag decide. SealingKey holds the derived key only for the span of
 * one seal or open.
 */
#include "service/KeyBackup.h"

#include "service/ServiceError.h"

#include <sodium.h>

#include <array>

namespace qbx::service {
namespace {

constexpr std::string_view Magic = "QBXKEYBK";
constexpr std::uint8_t Version = 1;
constexpr std::uint8_t Argon2idXSalsa20Poly1305 = 1;
// 8 + 2 + 8 + 8 + 16 + 24 + 4 = 70 bytes come before the sealed text; a shorter file cannot hold
// every fixed field.
constexpr std::size_t HeaderSize = Magic.size() + 2 + 8 + 8 + crypto_pwhash_SALTBYTES + crypto_secretbox_NONCEBYTES + 4;
// Well above full-length material, whose stored form of 96 + 58 = 154 bytes seals to 170.
constexpr std::uint32_t MostSealedBytes = 4096;

void PutLittleEndian(std::string& out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Reads without bounds checks; the caller must make sure at least bytes remain.
std::uint64_t TakeLittleEndian(std::string_view& in, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(bytes);
    return value;
}

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The sealing key for passphrase, salt and cost; the caller's buffer is zeroed on every path.
class SealingKey {
public:
    SealingKey(std::string_view passphrase, std::string_view salt, SealingCost cost) {
        if (sodium_init() < 0 ||
            crypto_pwhash(key_.data(), key_.size(), passphrase.data(), passphrase.size(), Bytes(salt), cost.passes,
                          static_cast<std::size_t>(cost.memoryBytes), crypto_pwhash_ALG_ARGON2ID13) != 0)
            throw ServiceError("cannot derive the sealing key: out of memory");
    }
    ~SealingKey() { sodium_memzero(key_.data(), key_.size()); }
    SealingKey(const SealingKey&) = delete;
    SealingKey& operator=(const SealingKey&) = delete;

    const unsigned char* Data() const noexcept { return key_.data(); }

private:
    std::array<unsigned char, crypto_secretbox_KEYBYTES> key_{};
};

std::string Random(std::size_t bytes) {
    std::string out(bytes, '\0');
    randombytes_buf(out.data(), out.size());
    return out;
}

}  // namespace

SealingCost BackupSealingCost() {
    return SealingCost{crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE};
}

std::string SealKeyBackup(const KeyMaterial& material, std::string_view passphrase, SealingCost cost) {
    if (sodium_init() < 0) throw ServiceError("cannot initialise libsodium");
    const std::string salt = Random(crypto_pwhash_SALTBYTES);
    const std::string nonce = Random(crypto_secretbox_NONCEBYTES);
    const secret::Secret plain = FormatKeyMaterial(material);
    std::string backup(Magic);
    backup += static_cast<char>(Version);
    backup += static_cast<char>(Argon2idXSalsa20Poly1305);
    PutLittleEndian(backup, cost.passes, 8);
    PutLittleEndian(backup, cost.memoryBytes, 8);
    backup += salt;
    backup += nonce;
    // The length field counts the 16-byte tag plus the plain text, which are exactly the bytes
    // that follow the header.
    PutLittleEndian(backup, crypto_secretbox_MACBYTES + plain.Size(), 4);
    const std::size_t sealedAt = backup.size();
    backup.resize(sealedAt + crypto_secretbox_MACBYTES + plain.Size());
    const SealingKey key(passphrase, salt, cost);
    // crypto_secretbox_easy writes the tag first and then the cipher text into the space reserved
    // after the header.
    crypto_secretbox_easy(reinterpret_cast<unsigned char*>(backup.data() + sealedAt), Bytes(plain.View()), plain.Size(),
                          Bytes(nonce), key.Data());
    return backup;
}

KeyMaterial OpenKeyBackup(std::string_view backup, std::string_view passphrase) {
    if (!backup.starts_with(Magic)) throw ServiceError("the file is not a key backup");
    // Checked before any field is read, since TakeLittleEndian and substr below rely on all 70
    // header bytes being present.
    if (backup.size() < HeaderSize) throw ServiceError("the key backup is damaged");
    std::string_view rest = backup.substr(Magic.size());
    const auto version = static_cast<std::uint8_t>(TakeLittleEndian(rest, 1));
    const auto algorithm = static_cast<std::uint8_t>(TakeLittleEndian(rest, 1));
    // A newer version gets its own message before the general check, which also rejects version 0.
    if (version > Version) throw ServiceError("the key backup was written by a newer version of QBX_S");
    const SealingCost cost{TakeLittleEndian(rest, 8), TakeLittleEndian(rest, 8)};
    const std::string_view salt = rest.substr(0, crypto_pwhash_SALTBYTES);
    rest.remove_prefix(crypto_pwhash_SALTBYTES);
    const std::string_view nonce = rest.substr(0, crypto_secretbox_NONCEBYTES);
    rest.remove_prefix(crypto_secretbox_NONCEBYTES);
    const auto sealedSize = static_cast<std::uint32_t>(TakeLittleEndian(rest, 4));
    // The costs are bounded by libsodium's sensitive limits because the derivation runs before the
    // tag can be checked. sealedSize must match the remaining bytes exactly, so trailing or
    // missing bytes count as damage.
    const bool plausible =
        version == Version && algorithm == Argon2idXSalsa20Poly1305 && cost.passes >= crypto_pwhash_OPSLIMIT_MIN &&
        cost.passes <= crypto_pwhash_OPSLIMIT_SENSITIVE && cost.memoryBytes >= crypto_pwhash_MEMLIMIT_MIN &&
        cost.memoryBytes <= crypto_pwhash_MEMLIMIT_SENSITIVE && sealedSize == rest.size() &&
        sealedSize > crypto_secretbox_MACBYTES && sealedSize <= MostSealedBytes;
    if (!plausible) throw ServiceError("the key backup is damaged");
    const SealingKey key(passphrase, salt, cost);
    secret::Secret plain;
    plain.Resize(sealedSize - crypto_secretbox_MACBYTES);
    // A failed tag cannot tell a wrong passphrase from changed bytes, hence the combined message.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.Data()), Bytes(rest), sealedSize,
                                   Bytes(nonce), key.Data()) != 0)
        throw ServiceError("wrong passphrase, or the key backup is damaged");
    // Even an authentic text must parse as the stored form with lengths within the limits.
    std::optional<KeyMaterial> material = ParseKeyMaterial(plain.View());
    if (!material) throw ServiceError("the key backup is damaged");
    return std::move(*material);
}

}  // namespace qbx::service
