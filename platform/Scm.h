#pragma once
// The service control manager: services registered by name (matched without regard to ASCII
// case), started, queried, stopped and deleted. Two backends serve one interface: systemd
// (unit files and systemctl) where systemd runs the machine, and a built-in one (service
// records under <root>/etc/qbx/services, started and tracked processes) everywhere else.
//
// A started program finds the environment variable QBX_SERVICE set to its service name. Under
// the built-in manager its state is "start pending" until it calls ReportServiceRunning, or
// until it has been alive for ServiceStartGrace without doing so; "running" then. A program
// that never reports is therefore running once it has survived its first seconds.

#include "platform/Result.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbx::platform {

enum class ServiceType { OwnProcess, KernelDriver };
enum class StartType { Boot, System, Automatic, Demand, Disabled };
enum class ErrorControl { Ignore, Normal, Severe, Critical };
enum class ServiceState { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

inline constexpr std::string_view LocalSystemAccount = "LocalSystem";
inline constexpr std::string_view ServiceVariable = "QBX_SERVICE";
inline constexpr std::chrono::seconds ServiceStartGrace{3};

struct ServiceConfig {
    std::string displayName;
    ServiceType type = ServiceType::OwnProcess;
    StartType startType = StartType::Automatic;
    ErrorControl errorControl = ErrorControl::Normal;
    std::vector<std::string> command;  // the program, an absolute path, and its arguments
    std::string account = std::string(LocalSystemAccount);
    // Services this one needs: started before it (and stopped after it).
    std::vector<std::string> dependencies;
    // Services that start only after this one, whether or not they need it.
    std::vector<std::string> startBefore;

    bool operator==(const ServiceConfig&) const = default;
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // Fails when no service of that name exists.
    virtual Status OpenService(const std::string& name) = 0;
    virtual Status CreateService(const std::string& name, const ServiceConfig& config) = 0;
    virtual Result<ServiceConfig> QueryConfig(const std::string& name) = 0;
    virtual Status ChangeConfig(const std::string& name, const ServiceConfig& config) = 0;
    // Starts the program of the service with arguments appended to its command; returns once
    // the program runs, without waiting for it to report.
    virtual Status StartService(const std::string& name, const std::vector<std::string>& arguments) = 0;
    // Asks the service's processes to end (SIGTERM) and waits for them, killing them when the
    // wait is over.
    virtual Status StopService(const std::string& name) = 0;
    virtual Result<ServiceState> QueryStatus(const std::string& name) = 0;
    // Removes a stopped service at once; a running one is marked and removed once it stops.
    virtual Status DeleteService(const std::string& name) = 0;
    // Services that another's service needs, laid onto it from outside its own definition as a
    // named part (the database server's service, which this system does not own, needs the
    // filter): they start before it and starting it starts them. The service need not exist
    // (yet). Adding replaces a part of that name; removing an absent part succeeds.
    virtual Status AddDependencies(const std::string& name, const std::string& part,
                                   const std::vector<std::string>& dependencies) = 0;
    virtual Status RemoveDependencies(const std::string& name, const std::string& part) = 0;
};

enum class ServiceBackend { Builtin, Systemd };

// QBX_SCM=builtin|systemd decides; otherwise systemd when it runs the machine and no QBX_ROOT
// is set, the built-in manager else.
ServiceBackend ChosenServiceBackend();

// Full access to the manager is root's; everybody else is refused, as for a non-administrator.
Result<std::unique_ptr<ServiceManager>> OpenServiceManager();

// The state of a service asked without full access: systemd answers everybody; the built-in
// manager answers whoever can read its records.
Result<ServiceState> QueryServiceStatus(const std::string& name);

// Called by a service program once it is ready: its service now counts as running (under
// systemd through the notification socket, "READY=1").
Status ReportServiceRunning();

// Names of the enumerations as qbxsc and the records spell them ("own", "kernel", "auto", ...).
std::string_view ToText(ServiceType type);
std::string_view ToText(StartType type);
std::string_view ToText(ErrorControl control);
std::string_view ToText(ServiceState state);
// Defined for ServiceType, StartType and ErrorControl.
template <class Enum>
std::optional<Enum> FromText(std::string_view text);

}  // namespace qbx::platform
