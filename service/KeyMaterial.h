#pragma once
// The installation's key material, from which the data key is derived.

#include "secret/Secret.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace qbx::service {

inline constexpr std::size_t PrimaryKeyTextLimit = 40;
inline constexpr std::size_t SecondaryKeyTextLimit = 20;

struct KeyMaterial {
    secret::Secret primaryKeyText;
    secret::Secret secondaryKeyText;

    bool operator==(const KeyMaterial&) const = default;
};

// Fresh material of the full lengths from the system's secure random source. Every byte has
// random upper seven bits and its lowest bit set: DES ignores the lowest bit of each key byte, so
// the data key's first 8 bytes (secondary bytes 5 to 12) carry 56 random key bits, and no byte
// is NUL. Throws ServiceError when the random source fails.
KeyMaterial GenerateKeyMaterial();

// The stored form: two lines, "PrimaryKeyText=" and "SecondaryKeyText=" followed by the text as
// hex digits, so that every byte survives.
secret::Secret FormatKeyMaterial(const KeyMaterial& material);
// Nothing when the text is not exactly that form or a text is longer than its limit.
std::optional<KeyMaterial> ParseKeyMaterial(std::string_view text);

}  // namespace qbx::service
