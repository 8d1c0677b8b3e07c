// ServiceInstalled, ServiceRunning and StartLocalService of U_Func: the local service manager.

#include "console/U_Func.h"

#include "platform/Scm.h"

namespace qbx::console {

bool ServiceInstalled(const std::string& name) {
    auto manager = platform::OpenServiceManager();
    // False when the service manager cannot be opened or has no service of that name.
    return manager && (*manager)->OpenService(name);
}

bool ServiceRunning() {
    const auto state = platform::QueryServiceStatus(std::string(ServiceName));
    // A status that cannot be queried counts as not running.
    return state && *state == platform::ServiceState::Running;
}

bool StartLocalService() {
    auto manager = platform::OpenServiceManager();
    if (!manager) return false;
    const auto state = (*manager)->QueryStatus(std::string(ServiceName));
    if (!state) return false;
    // A service that is already running counts as started, and no start request is sent.
    if (*state == platform::ServiceState::Running) return true;
    return bool((*manager)->StartService(std::string(ServiceName), {}));
}

}  // namespace qbx::console
