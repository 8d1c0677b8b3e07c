// qbxsc: the service control manager from the command line, for scripts, tests and
// administrators.
//
//   qbxsc create <name> [options] -- <program> [arguments...]
//   qbxsc config <name> [options] [-- <program> [arguments...]]   (no change: prints it)
//   qbxsc start <name> [arguments...]
//   qbxsc stop <name>
//   qbxsc query <name>
//   qbxsc delete <name>
//   qbxsc boot        (the built-in manager's start, once as the machine starts)
//
// Options: --display TEXT, --type own|kernel, --start boot|system|auto|demand|disabled,
// --error ignore|normal|severe|critical, --account NAME ("LocalSystem" is root).
// Exit status: 0 done, 1 refused or failed (the reason on standard error), 2 usage.

#include "platform/ProgramVersion.h"
#include "platform/Scm.h"
#include "platform/ScmBuiltin.h"
#include "platform/Tokens.h"

#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace qbx::platform {
namespace {

// Exit statuses: done, refused or failed, and usage.
constexpr int Done = 0;
constexpr int Refused = 1;
constexpr int Usage = 2;

// Printed to standard output for --help. PrintUsage writes the shorter form to standard error.
constexpr const char* Help = R"(usage: qbxsc create <name> [options] -- <program> [arguments...]
       qbxsc config <name> [options] [-- <program> [arguments...]]   (without a change: prints it)
       qbxsc start <name> [arguments...]
       qbxsc stop <name>
       qbxsc query <name>
       qbxsc delete <name>
       qbxsc boot
       qbxsc --help | --version
The service control manager from the command line (systemd where it runs the machine, else the
built-in one; QBX_SCM=systemd|builtin chooses).
Options: --display TEXT, --type own|kernel, --start boot|system|auto|demand|disabled,
         --error ignore|normal|severe|critical, --account NAME ("LocalSystem" is root)
"boot" starts the built-in manager, once as the machine starts (where systemd does not run it):
it carries out the file moves and deletions left for the restart, then starts every service of
start type boot, system or auto, each after the services it needs and those ordered before it.
Exit status: 0 done, 1 refused or failed (the reason on standard error), 2 usage.
)";

int PrintUsage() {
    std::cerr << "usage: qbxsc create|config|start|stop|query|delete <name> [options] [-- program arguments...]\n"
                 "       qbxsc boot\n"
                 "       qbxsc --help\n";
    return Usage;
}

// A success gives Done. A failure prints its reason to standard error and gives Refused.
int Report(const Status& status) {
    if (status) return Done;
    std::cerr << "qbxsc: " << status.Error() << "\n";
    return Refused;
}

// target keeps its value when FromText cannot parse the text.
template <class Enum>
bool SetFromText(const std::string& text, Enum& target) {
    const std::optional<Enum> value = FromText<Enum>(text);
    if (value) target = *value;
    return value.has_value();
}

// Applies the options and the command of args to config; false on a usage error.
bool ApplyOptions(const std::vector<std::string>& args, ServiceConfig& config, bool& changed) {
    // Options come in pairs, and "--" ends them: the rest is the command as given. For example,
    // "--start auto -- /bin/x -v" sets the start type and the command {"/bin/x", "-v"}.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            config.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            changed = true;
            // A "--" with nothing after it is a usage error.
            return !config.command.empty();
        }
        // An option with no value after it is a usage error.
        if (i + 1 >= args.size()) return false;
        const std::string& option = args[i];
        const std::string& value = args[++i];
        bool valid = true;
        if (option == "--display")
            config.displayName = value;
        else if (option == "--account")
            config.account = value;
        else if (option == "--type")
            valid = SetFromText(value, config.type);
        else if (option == "--start")
            valid = SetFromText(value, config.startType);
        else if (option == "--error")
            valid = SetFromText(value, config.errorControl);
        else
            valid = false;
        if (!valid) return false;
        // Any accepted option counts as a change, so config with options writes the configuration
        // instead of printing it.
        changed = true;
    }
    return true;
}

// The command goes through EncodeLine, so blanks inside an argument show as %20 and an empty
// argument as "%".
void PrintConfig(const std::string& name, const ServiceConfig& config) {
    std::cout << "name: " << name << "\n"
              << "display: " << config.displayName << "\n"
              << "type: " << ToText(config.type) << "\n"
              << "start: " << ToText(config.startType) << "\n"
              << "error: " << ToText(config.errorControl) << "\n"
              << "account: " << config.account << "\n"
              << "command: " << EncodeLine(config.command) << "\n";
}

// The stored configuration is read first, so only the options given change it. With no options and
// no "--", it is printed instead.
int Configure(ServiceManager& manager, const std::string& name, const std::vector<std::string>& args) {
    Result<ServiceConfig> config = manager.QueryConfig(name);
    if (!config) return Report(Fail(config.Error()));
    bool changed = false;
    if (!ApplyOptions(args, *config, changed)) return PrintUsage();
    if (!changed) {
        PrintConfig(name, *config);
        return Done;
    }
    return Report(manager.ChangeConfig(name, *config));
}

int Boot() {
    // Only the built-in backend boots here. The manager is opened only to report the same failure
    // as the other verbs; Boot then runs on a separate BuiltinServiceManager.
    if (ChosenServiceBackend() != ServiceBackend::Builtin)
        return Report(Fail("systemd starts the services where it runs the machine"));
    if (Result<std::unique_ptr<ServiceManager>> opened = OpenServiceManager(); !opened)
        return Report(Fail(opened.Error()));
    const std::vector<std::string> failures = BuiltinServiceManager().Boot();
    for (const std::string& failure : failures) std::cerr << "qbxsc: " << failure << "\n";
    return failures.empty() ? Done : Refused;
}

int Run(const std::vector<std::string>& args) {
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << Help;
        return Done;
    }
    // "boot" takes no name, so it is checked before the two-argument minimum. "boot x" ends in
    // PrintUsage below.
    if (args.size() == 1 && args[0] == "boot") return Boot();
    if (args.size() < 2) return PrintUsage();
    const std::string& verb = args[0];
    const std::string& name = args[1];
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    Result<std::unique_ptr<ServiceManager>> opened = OpenServiceManager();
    if (!opened) return Report(Fail(opened.Error()));
    ServiceManager& manager = **opened;
    if (verb == "create") {
        ServiceConfig config;
        // The display name defaults to the service name unless --display is given.
        config.displayName = name;
        bool changed = false;
        // create needs a command after "--".
        if (!ApplyOptions(rest, config, changed) || config.command.empty()) return PrintUsage();
        return Report(manager.CreateService(name, config));
    }
    if (verb == "config") return Configure(manager, name, rest);
    // start hands everything after the name to the service as arguments, so it comes before the
    // rule that the other verbs take nothing more.
    if (verb == "start") return Report(manager.StartService(name, rest));
    if (!rest.empty()) return PrintUsage();
    if (verb == "stop") return Report(manager.StopService(name));
    if (verb == "delete") return Report(manager.DeleteService(name));
    if (verb == "query") {
        Result<ServiceState> state = manager.QueryStatus(name);
        if (!state) return Report(Fail(state.Error()));
        // The state is printed both as its number and as its text.
        std::cout << name << " " << static_cast<int>(*state) << " " << ToText(*state) << "\n";
        return Done;
    }
    return PrintUsage();
}

}  // namespace
}  // namespace qbx::platform

int main(int argc, char** argv) {
    if (qbx::platform::AnswerVersionOption(argc, argv, "qbxsc")) return 0;
    // argv[0] is dropped, so args starts with the verb.
    return qbx::platform::Run(std::vector<std::string>(argv + 1, argv + argc));
}
