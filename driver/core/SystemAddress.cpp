#include "Driver.h"

namespace qbx::core {

// A user buffer without an MDL has been locked by the pre-read step where it needed it, so only
// MDLs are mapped here.
void* Driver::SystemAddress(flt::CallbackData& data) noexcept {
    flt::ReadWriteParameters& parameters = data.Iopb.ReadWrite;
    if (parameters.MdlAddress != nullptr) return manager_.MapLockedPages(*parameters.MdlAddress);
    return parameters.Buffer;
}

}  // namespace qbx::core
