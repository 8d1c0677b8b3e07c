/*
 * Picks one of the two service manager backends and routes the free functions to it.
 * ChosenServiceBackend is read afresh on every call, so changing QBX_SCM or QBX_ROOT takes effect
 * at the next call. ReportServiceRunning sends the systemd notification and also writes the
 * built-in manager's state file. One program therefore reports under either backend.
 */
#include "platform/Scm.h"

#include "platform/Root.h"
#include "platform/ScmBuiltin.h"
#include "platform/ScmRecord.h"
#include "platform/ScmSystemd.h"
#include "platform/SdNotify.h"
#include "platform/UniqueFd.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace qbx::platform {

ServiceBackend ChosenServiceBackend() {
    const char* chosen = std::getenv("QBX_SCM");
    if (chosen != nullptr && std::string_view(chosen) == "systemd") return ServiceBackend::Systemd;
    if (chosen != nullptr && std::string_view(chosen) == "builtin") return ServiceBackend::Builtin;
    const char* root = std::getenv("QBX_ROOT");
    // Any non-empty QBX_ROOT selects the built-in manager, whose records live under the prefix,
    // even on a machine that systemd runs.
    const bool rootOverride = root != nullptr && *root != '\0';
    std::error_code ignored;
    return !rootOverride && std::filesystem::is_directory("/run/systemd/system", ignored) ? ServiceBackend::Systemd
                                                                                          : ServiceBackend::Builtin;
}

Result<std::unique_ptr<ServiceManager>> OpenServiceManager() {
    if (::geteuid() != 0) return Fail("Access is denied: the service control manager needs root");
    if (ChosenServiceBackend() == ServiceBackend::Systemd)
        return std::unique_ptr<ServiceManager>(std::make_unique<SystemdServiceManager>());
    return std::unique_ptr<ServiceManager>(std::make_unique<BuiltinServiceManager>());
}

Result<ServiceState> QueryServiceStatus(const std::string& name) {
    if (ChosenServiceBackend() == ServiceBackend::Systemd) return SystemdServiceManager().QueryStatus(name);
    return BuiltinServiceManager().QueryStatus(name);
}

Status ReportServiceRunning() {
    if (!SdNotify("READY=1")) return Fail("Cannot report to the service manager's notification socket");
    const char* name = std::getenv(std::string(ServiceVariable).c_str());
    // The state file is found through QBX_SERVICE, which the built-in manager sets when it starts
    // the program.
    if (name == nullptr || !CheckServiceName(name)) return Fail("Not started as a service");
    const std::filesystem::path state = BuiltinServiceStatePath(name);
    UniqueFd fd(::open(state.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    // A state file that cannot be opened is not a failure. O_NOFOLLOW refuses a symbolic link in
    // its place, and O_TRUNC lets "running <pid>" replace what the file held.
    if (!fd) return Status::Ok();
    const std::string text = "running " + std::to_string(::getpid()) + "\n";
    if (::write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return Fail("Cannot report to " + state.string());
    return Status::Ok();
}

}  // namespace qbx::platform
