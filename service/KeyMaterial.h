#pragma once
// The installation's key material, from which the data key is derived.

#include <cstddef>
#include <string>

namespace qbx::service {

inline constexpr std::size_t PrimaryKeyTextLimit = 40;
inline constexpr std::size_t SecondaryKeyTextLimit = 20;

struct KeyMaterial {
    std::string primaryKeyText;
    std::string secondaryKeyText;

    bool operator==(const KeyMaterial&) const = default;
};

// Fresh material of the full lengths from the system's secure random source. Every byte has
// random upper seven bits and its lowest bit set: DES ignores the lowest bit of each key byte, so
// the data key's first 8 bytes (secondary bytes 5 to 12) carry 56 random key bits, and no byte
// is NUL. Throws ServiceError when the random source fails.
KeyMaterial GenerateKeyMaterial();

}  // namespace qbx::service
