/*
 * Joins the AES hex text of the primary key with the secondary text and keeps the last 16
 * characters.
 */
#include "service/DataKey.h"

#include "console/cipher/AesTextToHex.h"

namespace qbx::service {

secret::Secret DeriveDataKey(std::string_view primaryKeyText, std::string_view secondaryKeyText,
                             std::string_view derivationKey) {
    std::string hex = cipher::AesTextToHex(primaryKeyText, derivationKey);
    // The hex string is taken at once, so its own bytes are zeroed.
    secret::Secret joined = secret::Secret::Take(hex);
    joined.Append(secondaryKeyText);
    const std::string_view all = joined.View();
    // For a 40-character join, substr(24) keeps the last 16; a join of 16 or fewer is kept whole.
    return secret::Secret(all.size() <= DataKeyLength ? all : all.substr(all.size() - DataKeyLength));
}

}  // namespace qbx::service
