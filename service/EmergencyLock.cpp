/*
 * Emergency lock: turns protection off, marks the settings locked and deletes the key material.
 */
#include "service/EmergencyLock.h"

#include "service/DriverLink.h"
#include "service/KeyMaterialFile.h"
#include "service/ServiceSettings.h"

namespace qbx::service {

bool EmergencyLock(ControlPort& port, const std::filesystem::path& settings, const std::filesystem::path& keyMaterial) {
    // The result is kept but not tested, so the lock flag and the removal happen even with an
    // unreachable driver.
    const bool unplugged = UnplugKey(port);
    // The flag is written before the removal; if this write throws, the key material is not
    // removed.
    WriteSetting(settings, "Ctrl", "Lock", "1");
    RemoveKeyMaterial(keyMaterial);
    return unplugged;
}

}  // namespace qbx::service
