#pragma once
// The built-in service manager: service records in <root>/etc/qbx/services/<name>, the
// tracked process of a started service in <root>/run/qbx/services/<name>.pid (process id and
// start time, so that a reused id is never taken for the service) and the state the program
// reported in <name>.state. A service program must not put itself into the background: the
// started process is the service. What a service prints (its journal) is appended to
// <root>/var/log/qbx/<name>.log. Dependencies laid onto a service from outside are kept in
// <root>/etc/qbx/dependencies/<name>/<part>.
//
// Starting a service first starts the services it needs and waits until they run, as the
// Windows manager does. The manager's own start, Boot (qbxsc boot, run once as the machine
// starts), carries out the file moves and deletions left for the restart before it starts any
// service, so that no service runs from a file about to be replaced; then it starts the
// services of start type boot, system and automatic in order.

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
    Status AddDependencies(const std::string& name, const std::string& part,
                           const std::vector<std::string>& dependencies) override;
    Status RemoveDependencies(const std::string& name, const std::string& part) override;

    // Each service starts after those it needs and those that must start before it, and only
    // once they run or have stopped. The result lists what failed, one line each.
    std::vector<std::string> Boot();

private:
    Status Start(const std::string& name, const std::vector<std::string>& arguments, int depth);
    Status StartDependencies(const std::string& name, int depth);

    std::chrono::milliseconds stopTimeout_;
};

// How long a start waits for a service it needs to run.
inline constexpr std::chrono::seconds DependencyStartLimit{30};

// Where the built-in manager keeps the reported state of a service.
std::filesystem::path BuiltinServiceStatePath(std::string_view name);

// Where the output and errors of a service started by the built-in manager go.
std::filesystem::path BuiltinServiceLogPath(std::string_view name);

}  // namespace qbx::platform
