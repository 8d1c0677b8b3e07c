#include "service/DataKey.h"

#include "console/cipher/AesTextToHex.h"

namespace qbx::service {

std::string DeriveDataKey(std::string_view primaryKeyText, std::string_view secondaryKeyText,
                          std::string_view derivationKey) {
    std::string joined = cipher::AesTextToHex(primaryKeyText, derivationKey);
    joined += secondaryKeyText;
    return joined.size() <= DataKeyLength ? joined : joined.substr(joined.size() - DataKeyLength);
}

}  // namespace qbx::service
