#pragma once

#include "service/ControlPort.h"

#include <filesystem>

namespace qbx::service {

// Unplugs the key, then writes Lock=1 (a refused write throws ServiceError and leaves the key
// material), then removes the installation key material (a failure throws ServiceError: the
// caller must not hear that the lock is complete). True when the driver confirmed the unplug;
// the other steps run even when it did not.
bool EmergencyLock(ControlPort& port, const std::filesystem::path& settings, const std::filesystem::path& keyMaterial);

}  // namespace qbx::service
