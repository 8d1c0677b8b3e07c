/*
 * Hosts the program as a system service. TVirService keeps the display name and a name with blanks
 * replaced, and builds the registration that Register hands to the platform service manager. Run
 * either installs or removes the service, or reports it running and blocks until a stop signal.
 * ShouldRunAsService decides beforehand whether the program is that service by comparing the
 * service's configured account with the process user.
 */
#include "service/uVirServiceTools.h"

#include "platform/Identity.h"
#include "platform/Scm.h"
#include "service/AsciiText.h"

#include <algorithm>

namespace qbx::service {
TVirService::TVirService(std::string_view serviceName) : displayName_(serviceName), name_(serviceName) {
    // The display name keeps its blanks; for example, My Service is registered as My_Service.
    std::replace(name_.begin(), name_.end(), ' ', '_');
}

platform::ServiceConfig TVirService::Registration(const std::filesystem::path& program) const {
    platform::ServiceConfig config;
    config.displayName = displayName_;
    config.type = platform::ServiceType::OwnProcess;
    config.startType = platform::StartType::Automatic;
    config.errorControl = platform::ErrorControl::Normal;
    config.command = {program.string()};
    config.account = std::string(platform::LocalSystemAccount);
    return config;
}

int TVirService::Register(bool install, bool silent, const std::filesystem::path& program, std::ostream& out,
                          std::ostream& err) const {
    platform::Status done = platform::Status::Ok();
    // Failing to open the manager is reported the same way as a failed install or removal.
    if (platform::Result<std::unique_ptr<platform::ServiceManager>> manager = platform::OpenServiceManager(); !manager)
        done = platform::Fail(manager.Error());
    else
        done = install ? (*manager)->CreateService(name_, Registration(program)) : (*manager)->DeleteService(name_);
    if (!done) {
        err << "Service \"" << name_ << "\" failed to " << (install ? "install" : "uninstall") << " with error: \""
            << done.Error() << "\"\n";
        return 1;
    }
    if (!silent) out << (install ? "Service installed successfully" : "Service uninstalled successfully") << '\n';
    return 0;
}

int TVirService::Run(const ServiceSwitches& switches, const std::filesystem::path& program, const sigset_t& stopSignals,
                     std::ostream& out, std::ostream& err) const {
    if (switches.install || switches.uninstall) return Register(switches.install, switches.silent, program, out, err);
    (void)platform::ReportServiceRunning();  // not started by a manager: nobody to tell
    int received = 0;
    ::sigwait(&stopSignals, &received);
    return 0;
}

std::unique_ptr<TVirService> ShouldRunAsService(std::string_view serviceName, const ServiceSwitches& switches) {
    auto service = std::make_unique<TVirService>(serviceName);
    // Install and uninstall need no lookup, since the service may not exist yet.
    if (switches.install || switches.uninstall) return service;
    const platform::Result<std::string> account = platform::GetServiceAccount(service->Name());
    // No account, as when no service of this name exists, means the program runs as itself.
    if (!account) return nullptr;
    const std::string_view configured =
        SameTextIgnoringCase(*account, platform::LocalSystemAccount) ? platform::SystemUserName : *account;
    return SameTextIgnoringCase(configured, platform::GetProcessUserName()) ? std::move(service) : nullptr;
}

std::string ServiceNameOf(const std::filesystem::path& program) {
    const std::string file = program.filename().string();
    // Cuts at the first dot, so qbx.svc.bin gives qbx; a name without a dot comes back whole,
    // since find gives npos.
    return file.substr(0, file.find('.'));
}

}  // namespace qbx::service
