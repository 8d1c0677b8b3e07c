#pragma once
// The service host: the service object with its registration properties, and the decision
// whether the program runs as the service at all.

#include "platform/Scm.h"
#include "service/ServiceSwitches.h"

#include <csignal>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace qbx::service {

class TVirService {
public:
    explicit TVirService(std::string_view serviceName);

    const std::string& DisplayName() const noexcept { return displayName_; }
    // The display name with every blank turned into "_".
    const std::string& Name() const noexcept { return name_; }

    // Own process, automatic start, normal error severity, the system account; program is the
    // absolute path of the service program.
    platform::ServiceConfig Registration(const std::filesystem::path& program) const;

    // The framework: with install or uninstall among the switches, registers or removes the
    // service and reports on out (unless silent) or err; otherwise reports the service running
    // and waits for a stop request (one of stopSignals, blocked in every thread). Gives the
    // program's exit code.
    int Run(const ServiceSwitches& switches, const std::filesystem::path& program, const sigset_t& stopSignals,
            std::ostream& out, std::ostream& err) const;

private:
    int Register(bool install, bool silent, const std::filesystem::path& program, std::ostream& out,
                 std::ostream& err) const;

    std::string displayName_;
    std::string name_;
};

// The service object when the program is to act as the service: always with install or
// uninstall among the switches; otherwise only when a service of that name exists and is
// configured for the account the program runs under ("LocalSystem" standing for "SYSTEM").
std::unique_ptr<TVirService> ShouldRunAsService(std::string_view serviceName, const ServiceSwitches& switches);

// The program's file name up to its first ".".
std::string ServiceNameOf(const std::filesystem::path& program);

}  // namespace qbx::service
