/*
 * Hashes and verifies passwords with libsodium's Argon2id string functions, letting at most four
 * computations run at once through a shared counting semaphore that HashSlot takes and returns.
 */
#include "service/PasswordHash.h"

#include "service/ServiceError.h"

#include <sodium.h>

#include <semaphore>

namespace qbx::service {
namespace {

// Each hash takes 64 MiB for a moment; a burst of requests must not take the machine's memory.
std::counting_semaphore<> hashSlots(4);

class HashSlot {
public:
    HashSlot() { hashSlots.acquire(); }
    ~HashSlot() { hashSlots.release(); }
    HashSlot(const HashSlot&) = delete;
    HashSlot& operator=(const HashSlot&) = delete;
};

void InitialiseSodium() {
    if (sodium_init() < 0) throw ServiceError("cannot initialise libsodium");
}

}  // namespace

std::string HashPassword(std::string_view password) {
    InitialiseSodium();
    char hash[crypto_pwhash_STRBYTES] = {};
    // Taken after libsodium is initialised and held until the hash is copied out; a fifth caller
    // blocks here.
    const HashSlot slot;
    if (crypto_pwhash_str_alg(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw ServiceError("cannot hash the password: out of memory");
    return hash;
}

bool VerifyPasswordHash(std::string_view hash, std::string_view password) {
    InitialiseSodium();
    // crypto_pwhash_STRBYTES counts the terminating NUL, so a longer text cannot be a valid hash
    // and is refused before the copy.
    if (!hash.starts_with(PasswordHashPrefix) || hash.size() >= crypto_pwhash_STRBYTES) return false;
    const std::string terminated(hash);
    const HashSlot slot;
    return crypto_pwhash_str_verify(terminated.c_str(), password.data(), password.size()) == 0;
}

}  // namespace qbx::service
