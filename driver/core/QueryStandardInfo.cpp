/*
 * A thin wrapper that routes a standard-information query through the manager for the operation's
 * instance and file object.
 */
#include "QueryStandardInfo.h"

namespace qbx::core {

flt::NTSTATUS QueryStandardInfo(flt::FilterManager& manager, const flt::FltObjects& objects,
                                flt::FileStandardInformation& information) noexcept {
    return manager.QueryStandardInformation(*objects.Instance, *objects.FileObject, information);
}

}  // namespace qbx::core
