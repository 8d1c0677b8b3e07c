#pragma once
// Salted, slow password hashes: Argon2id with libsodium's interactive costs (64 MiB, 2 passes),
// in libsodium's string form, which carries the algorithm, the costs and the salt.

#include <string>
#include <string_view>

namespace qbx::service {

inline constexpr std::string_view PasswordHashPrefix = "$argon2id$";

// Throws ServiceError when the hash cannot be computed (out of memory).
std::string HashPassword(std::string_view password);

// True exactly when hash is a hash of password. A malformed hash matches nothing.
bool VerifyPasswordHash(std::string_view hash, std::string_view password);

}  // namespace qbx::service
