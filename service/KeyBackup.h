#pragma once
// A backup of the key material, sealed under a passphrase. The file:
//   magic "QBXKEYBK" (8 bytes), version 1 (1 byte), algorithm 1 (1 byte: Argon2id version 1.3
//   derives a 32-byte key, XSalsa20-Poly1305 seals), the Argon2id passes and memory in bytes
//   (8 bytes each, little-endian), salt (16 bytes), nonce (24 bytes), the length of the sealed
//   text (4 bytes, little-endian), the sealed text: a 16-byte tag, then the key material in its
//   stored form.
// The costs and the salt feed the derivation and the tag covers the text, so a change anywhere
// after the version fails the opening like a wrong passphrase.

#include "service/KeyMaterial.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qbx::service {

struct SealingCost {
    std::uint64_t passes;
    std::uint64_t memoryBytes;
};

// libsodium's moderate Argon2id costs: 3 passes over 256 MiB, about a second.
SealingCost BackupSealingCost();

// Throws ServiceError when the derivation fails (out of memory).
std::string SealKeyBackup(const KeyMaterial& material, std::string_view passphrase, SealingCost cost);

// Throws ServiceError: "is not a key backup" (magic), "was written by a newer version",
// "is damaged" (a layout that does not add up, costs beyond what any backup uses), or "wrong
// passphrase, or the backup is damaged" (the tag does not verify).
KeyMaterial OpenKeyBackup(std::string_view backup, std::string_view passphrase);

}  // namespace qbx::service
