/*
 * Tells whether a buffer's first 8 bytes equal any entry of Signatures.
 */
#include "FileForm.h"

#include <algorithm>

namespace qbx::fileform {

bool IsSignature(const std::uint8_t* first8) noexcept {
    return std::any_of(Signatures.begin(), Signatures.end(),
                       [first8](const Signature& s) { return std::equal(s.begin(), s.end(), first8); });
}

}  // namespace qbx::fileform
