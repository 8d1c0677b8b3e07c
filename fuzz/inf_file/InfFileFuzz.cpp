// The INF reader and what the INF tool carries out, over any file: "DefaultInstall", then
// "DefaultUninstall", against a service manager that only records. Nothing acts but a section's
// own directive; a service is created once, under a name an AddService names, with a program;
// a service is stopped and deleted only when it exists.

#include "FuzzSupport.h"

#include "platform/AsciiCase.h"
#include "setup/InfFile.h"
#include "setup/InfInstall.h"

#include <map>
#include <set>

namespace {

using namespace qbx;
using fuzz::Require;

// Services by name; what the INF tool does is checked as it is done.
class RecordingManager final : public platform::ServiceManager {
public:
    // Allowed names are the AddService names of both the install and the uninstall section
    // together, so a creation under any other name ends the run as a failure.
    explicit RecordingManager(std::set<std::string> allowedNames) : allowed_(std::move(allowedNames)) {}

    // The manager is built afresh for each input, so a name opens only if this run's INF tool
    // created it.
    platform::Status OpenService(const std::string& name) override {
        return services_.contains(name) ? platform::Status::Ok() : platform::Fail("no service " + name);
    }
    // Three rules are checked before the configuration is recorded: the name is allowed, it is not
    // already present, and the command's first word is not empty.
    platform::Status CreateService(const std::string& name, const platform::ServiceConfig& config) override {
        Require(allowed_.contains(name), "a service created under a name no AddService gives");
        // Creating the same name twice fails the run, so "svc" named by two AddService lines must
        // be created only once.
        Require(!services_.contains(name), "an existing service created again");
        Require(!config.command.empty() && !config.command.front().empty(), "a service without a program");
        services_[name] = config;
        return platform::Status::Ok();
    }
    platform::Result<platform::ServiceConfig> QueryConfig(const std::string& name) override {
        if (!services_.contains(name)) return platform::Fail("no service " + name);
        return services_.at(name);
    }
    // The INF tool may not alter an existing configuration; reaching this call is a failure of the
    // run.
    platform::Status ChangeConfig(const std::string&, const platform::ServiceConfig&) override {
        fuzz::Fail("the INF tool changed a configuration");
    }
    // Starting a service is likewise outside what the INF tool may do.
    platform::Status StartService(const std::string&, const std::vector<std::string>&) override {
        fuzz::Fail("the INF tool started a service");
    }
    // Stopping needs only an existing service; one that was never marked running stays Stopped,
    // and stopping it again is allowed.
    platform::Status StopService(const std::string& name) override {
        Require(services_.contains(name), "a missing service stopped");
        running_.erase(name);
        return platform::Status::Ok();
    }
    // Running is reported only after the harness calls Run, which it does after DefaultInstall, so
    // DefaultUninstall meets running services and must stop them before deleting.
    platform::Result<platform::ServiceState> QueryStatus(const std::string& name) override {
        if (!services_.contains(name)) return platform::Fail("no service " + name);
        return running_.contains(name) ? platform::ServiceState::Running : platform::ServiceState::Stopped;
    }
    // A service must exist and must no longer be running, so a delete that comes before its stop
    // fails the run.
    platform::Status DeleteService(const std::string& name) override {
        Require(services_.contains(name), "a missing service deleted");
        Require(!running_.contains(name), "a running service deleted");
        services_.erase(name);
        return platform::Status::Ok();
    }

    platform::Status AddDependencies(const std::string&, const std::string&, const std::vector<std::string>&) override {
        fuzz::Fail("the INF tool laid a dependency onto another service");
    }
    platform::Status RemoveDependencies(const std::string&, const std::string&) override {
        fuzz::Fail("the INF tool took a dependency from another service");
    }

    // Run and Has are called by the harness only, never by the INF tool.
    void Run(const std::string& name) { running_.insert(name); }
    bool Has(const std::string& name) const { return services_.contains(name); }

private:
    std::set<std::string> allowed_;
    // The recorded configuration for each created name; entries leave it only through
    // DeleteService.
    std::map<std::string, platform::ServiceConfig> services_;
    // Names marked by Run, and removed again by StopService.
    std::set<std::string> running_;
};

// The names before the comma of a section's AddService directives.
std::set<std::string> AddedNames(const setup::InfSection* section) {
    std::set<std::string> names;
    if (section == nullptr) return names;
    // "Svc,0x2,Svc.Install" gives "Svc"; a directive without a comma adds no name.
    for (const std::string& directive : section->Values("AddService"))
        if (const std::size_t comma = directive.find(','); comma != std::string::npos)
            names.insert(directive.substr(0, comma));
    return names;
}

// The parser's output must keep these shapes; a null section, meaning one that is absent, is
// skipped.
void CheckLines(const setup::InfSection* section) {
    if (section == nullptr) return;
    Require(section->name.find('\n') == std::string::npos, "a section name across lines");
    for (const auto& [key, value] : section->lines) {
        Require(key.find('=') == std::string::npos && key.find('\n') == std::string::npos,
                "a key holding = or a line break");
        // An empty key is allowed; any other key must be trimmed and must not start with ';',
        // which would mark a comment line.
        Require(key.empty() || (key.front() != ' ' && key.back() != ' ' && key.front() != ';'),
                "an untrimmed key or a comment");
        Require(value.find('\n') == std::string::npos, "a value across lines");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The same bytes go to the parser directly and to InstallHinfSection through this file, so
    // both read one text.
    const std::filesystem::path file = fuzz::ScratchFolder() / "QBXFlt.inf";
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::WriteBytes(file, text);

    const setup::InfFile inf = setup::InfFile::Parse(text);
    const setup::InfSection* install = inf.Section("DefaultInstall");
    // The lowercase spelling checks that section lookup ignores case; for the install section this
    // is confirmed by name below.
    const setup::InfSection* uninstall = inf.Section("defaultuninstall");
    CheckLines(install);
    CheckLines(uninstall);
    // This section is only checked for shape; its contents are not otherwise used here.
    CheckLines(inf.Section("QBXFlt.Service"));
    if (install != nullptr)
        Require(platform::SameIgnoringCase(install->name, "DefaultInstall"), "the wrong section found");

    std::set<std::string> allowed = AddedNames(install);
    // merge moves the uninstall names into the set; a name in both sections stays once.
    allowed.merge(AddedNames(uninstall));
    RecordingManager manager(allowed);
    const platform::Status installed = setup::InstallHinfSection(file, "DefaultInstall", manager);
    if (installed) {
        Require(install != nullptr, "a missing section carried out");
        // When the section also deletes services, a created service may already be gone, so
        // presence is required only without DelService.
        if (install->Values("DelService").empty())
            for (const std::string& name : AddedNames(install))
                Require(manager.Has(name), "an installation that succeeded left a service out");
        // Marking the installed services running makes the uninstall path prove it stops a service
        // before deleting it.
        for (const std::string& name : AddedNames(install))
            if (manager.Has(name)) manager.Run(name);
    }
    // AddService in the uninstall section could create a service again, so the absence check
    // applies only without it.
    if (setup::InstallHinfSection(file, "DefaultUninstall", manager) && uninstall != nullptr &&
        uninstall->Values("AddService").empty())
        for (const std::string& name : uninstall->Values("DelService"))
            Require(!manager.Has(name), "an uninstallation that succeeded left a service");
    return 0;
}
