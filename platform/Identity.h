#pragma once
// Who a process runs as, in the terms services are configured with.

#include "platform/Result.h"

#include <string>

namespace qbx::platform {

inline constexpr std::string_view SystemUserName = "SYSTEM";

// "SYSTEM" for a root process that the service manager started; otherwise the login name of
// the effective user (its number when it has none).
std::string GetProcessUserName();

// The account a service is configured to run as ("LocalSystem" for root).
Result<std::string> GetServiceAccount(const std::string& service);

}  // namespace qbx::platform
