#pragma once
// The service manager on machines that systemd runs: one unit file per service in
// <root>/etc/systemd/system, driven with systemctl. The service's configuration is kept in
// comment lines of its unit, so that it reads back exactly as it was created.

#include "platform/Scm.h"

#include <filesystem>

namespace qbx::platform {

class SystemdServiceManager final : public ServiceManager {
public:
    Status OpenService(const std::string& name) override;
    Status CreateService(const std::string& name, const ServiceConfig& config) override;
    Result<ServiceConfig> QueryConfig(const std::string& name) override;
    Status ChangeConfig(const std::string& name, const ServiceConfig& config) override;
    Status StartService(const std::string& name, const std::vector<std::string>& arguments) override;
    Status StopService(const std::string& name) override;
    Result<ServiceState> QueryStatus(const std::string& name) override;
    Status DeleteService(const std::string& name) override;
    // A drop-in <unit>.d/<part>.conf: Requires= and After= the dependencies.
    Status AddDependencies(const std::string& name, const std::string& part,
                           const std::vector<std::string>& dependencies) override;
    Status RemoveDependencies(const std::string& name, const std::string& part) override;
};

// The command line of ExecStart=: every argument quoted so that systemd hands it to the
// program unchanged.
std::string SystemdCommandLine(const std::vector<std::string>& command);

// Where the drop-in of a part lies, and its text.
std::filesystem::path SystemdDropInPath(const std::string& name, const std::string& part);
std::string SystemdDropIn(const std::vector<std::string>& dependencies);

// The whole unit file of a service.
std::string SystemdUnit(const std::string& name, const ServiceConfig& config);

}  // namespace qbx::platform
