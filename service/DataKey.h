#pragma once
// The data key: the DES key of every protected file (its first 8 bytes) and the key the driver is
// given, derived once at start-up from the installation's key material.

#include "secret/Secret.h"

#include <string_view>

namespace qbx::service {

inline constexpr std::size_t DataKeyLength = 16;

// The last 16 characters of AesTextToHex(primary, derivationKey) followed by secondary (all of
// it when shorter). A secondary text of 16 characters or more is the key by itself.
secret::Secret DeriveDataKey(std::string_view primaryKeyText, std::string_view secondaryKeyText,
                             std::string_view derivationKey);

}  // namespace qbx::service
