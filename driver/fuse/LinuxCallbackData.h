#pragma once
// The callback data of one request on Linux, with what the host keeps for it: the MDLs the
// filter built or swapped in, owned until the request ends.

#include "driver/flt/CallbackData.h"

namespace qbx::fuse {

struct LinuxCallbackData final : flt::CallbackData {
    flt::MdlPtr LockedMdl;
    flt::MdlPtr SwappedMdl;
    bool Swapped = false;  // a write's buffer was replaced
};

}  // namespace qbx::fuse
