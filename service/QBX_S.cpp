// QBX_S, the protection service: derives the data key, plugs it into the driver and answers the
// console's commands over HTTP until the service manager stops it.

#include "platform/ProgramVersion.h"
#include "service/AdministratorCommand.h"
#include "service/FilterControlPort.h"
#include "service/KeyMaterialFile.h"
#include "service/U_DM.h"
#include "service/uVirServiceTools.h"

#include <csignal>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <vector>

namespace {

// Printed for --help or -h given as the first argument only.
constexpr const char* Usage =
    R"(usage: QBX_S                          the protection service, as the service manager starts it
       QBX_S /install [/silent]      register the service (automatic start, run as root)
       QBX_S /uninstall [/silent]    remove the registration
       QBX_S --set-password          store the administrator password, read from standard input
       QBX_S --fingerprint           print the SHA-256 fingerprint of its TLS certificate
       QBX_S --init-key              create the installation key material (once, as root)
       QBX_S --export-key FILE       back up the key material, sealed under a passphrase
       QBX_S --import-key FILE       restore the key material from such a backup
       QBX_S --help                  this text
       QBX_S --version               the program's name and version
The settings are QBX.ini beside the program; the key material is in <root>/etc/qbx.
)";

// Shown, with exit code 2, when no service manager started the program and no administrator
// command or switch matched.
constexpr const char* StartedByHand =
    "QBX_S: this is the protection service; the service manager runs it, not a user. Register it\n"
    "with \"QBX_S /install\" and start it with \"systemctl start QBX_S\" (\"qbxsc start QBX_S\" where systemd\n"
    "does not run the machine). \"QBX_S --help\" lists what else it does.\n";

// Blocked before any thread starts, so that only the framework's wait receives them.
sigset_t BlockStopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // SIGPIPE is ignored so that writing to a closed connection fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    return stop;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qbx::service;
    // The version option is answered before the signal mask is set or the program path is read.
    if (qbx::platform::AnswerVersionOption(argc, argv, "QBX_S")) return 0;
    // The mask must be set before any thread is created, since new threads inherit it. The
    // returned set is handed to Run, which waits on it.
    const sigset_t stopSignals = BlockStopSignals();
    std::error_code error;
    // The executable's own path. Its folder locates the settings and the key data module, and its
    // name gives the service name. Without it the program exits with 1.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return 1;
    const std::filesystem::path programDirectory = program.parent_path();
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);

    if (!arguments.empty() && (arguments.front() == "--help" || arguments.front() == "-h")) {
        std::cout << Usage;
        return 0;
    }
    // A returned code means an administrator command ran and the program ends with it. An empty
    // result lets control go on to the service path.
    if (const std::optional<int> code = RunAdministratorCommand(arguments, programDirectory)) return *code;

    const ServiceSwitches switches = ReadSwitches(arguments);
    // A null service means the program was not started as a service. Exit code 2 tells this case
    // apart from start-up failures, which exit with 1.
    const std::unique_ptr<TVirService> service = ShouldRunAsService(ServiceNameOf(program), switches);
    if (!service) {
        std::cerr << StartedByHand;
        return 2;
    }
    // Any remaining arguments, such as /install or /uninstall, go to Run without the data module
    // being created.
    if (!arguments.empty()) return service->Run(switches, program, stopSignals, std::cout, std::cerr);

    // port and dataModule live on main's stack, so they outlast the service loop that Run performs
    // below.
    FilterControlPort port;
    TDM dataModule(port, programDirectory, KeyMaterialPath());
    // The data module must reach Running before the service loop starts; otherwise the exit code
    // is 1 and Run is never called.
    if (dataModule.DataModuleCreate(std::cerr) != TDM::StartUp::Running) return 1;
    return service->Run(switches, program, stopSignals, std::cout, std::cerr);
}
