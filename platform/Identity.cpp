/*
 * Names the user this process runs as, and reads a service's configured account through the
 * service manager.
 */
#include "platform/Identity.h"

#include "platform/Scm.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace qbx::platform {

std::string GetProcessUserName() {
    const uid_t uid = ::geteuid();
    const char* service = std::getenv(std::string(ServiceVariable).c_str());
    // As root with the service variable set and non-empty, the process reports SystemUserName
    // instead of its passwd name.
    if (uid == 0 && service != nullptr && *service != '\0') return std::string(SystemUserName);
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return entry.pw_name;
    // When the lookup fails or finds no entry, the numeric id is returned, for example "1000".
    return std::to_string(uid);
}

Result<std::string> GetServiceAccount(const std::string& service) {
    Result<std::unique_ptr<ServiceManager>> manager = OpenServiceManager();
    if (!manager) return Fail(manager.Error());
    Result<ServiceConfig> config = (*manager)->QueryConfig(service);
    if (!config) return Fail(config.Error());
    return config->account;
}

}  // namespace qbx::platform
