#pragma once
// The built-in service manager: service records in <root>/etc/qbx/services/<name>, the
// tracked process of a started service in <root>/run/qbx/services/<name>.pid (process id and
// start time, so that a reused id is never taken for the service) and the state the program
// reported in <name>.state. A service program must not put itself into the background: the
// started process is the service. What a service prints (its journal) is appended to
// <root>/var/log/qbx/<name>.log.

#include "platform/Scm.h"

#include <chrono>
#include <filesystem>
#include <string_view>

namespace qbx::platform {

class BuiltinServiceManager final : public ServiceManager {
public:
    // How long a stop waits for the processes to end after SIGTERM before it kills them.
    explicit BuiltinServiceManager(std::chrono::milliseconds stopTimeout = std::chrono::seconds(10));

    Status OpenService(const std::string& name) override;
    Status CreateService(const std::string& name, const ServiceConfig& config) override;
    Result<ServiceConfig> QueryConfig(const std::string& name) override;
    Status ChangeConfig(const std::string& name, const ServiceConfig& config) override;
    Status StartService(const std::string& name, const std::vector<std::string>& arguments) override;
    Status StopService(const std::string& name) override;
    Result<ServiceState> QueryStatus(const std::string& name) override;
    Status DeleteService(const std::string& name) override;

private:
    std::chrono::milliseconds stopTimeout_;
};

// Where the built-in manager keeps the reported state of a service.
std::filesystem::path BuiltinServiceStatePath(std::string_view name);

// Where the output and errors of a service started by the built-in manager go.
std::filesystem::path BuiltinServiceLogPath(std::string_view name);

}  // namespace qbx::platform
