/*
 * Resolves system paths under the QBX_ROOT prefix, read from the environment on each call, and
 * finds the calling user's run directory, creating it if needed.
 */
#include "platform/Root.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <unistd.h>

namespace qbx::platform {

std::filesystem::path RootPrefix() {
    const char* root = std::getenv("QBX_ROOT");
    return (root != nullptr && *root != '\0') ? std::filesystem::path(root) : std::filesystem::path("/");
}

std::filesystem::path RootPath(std::string_view systemPath) {
    while (!systemPath.empty() && systemPath.front() == '/') systemPath.remove_prefix(1);
    // Leading slashes are stripped first because operator/ with an absolute right side would
    // replace the prefix: "/etc/qbx" becomes <prefix>/etc/qbx.
    return RootPrefix() / systemPath;
}

std::filesystem::path UserRunDirectory() {
    const uid_t uid = geteuid();
    std::filesystem::path dir = uid == 0 ? RootPath("/run/qbx") : RootPath("/run/user/" + std::to_string(uid) + "/qbx");
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    return dir;
}

}  // namespace qbx::platform
