// QBX_S, the protection service: derives the data key, plugs it into the driver and answers the
// console's commands over HTTP until the service manager stops it.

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

// Blocked before any thread starts, so that only the framework's wait receives them.
sigset_t BlockStopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return stop;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qbx::service;
    const sigset_t stopSignals = BlockStopSignals();
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return 1;
    const std::filesystem::path programDirectory = program.parent_path();
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);

    if (const std::optional<int> code = RunAdministratorCommand(arguments, programDirectory)) return *code;

    const ServiceSwitches switches = ReadSwitches(arguments);
    const std::unique_ptr<TVirService> service = ShouldRunAsService(ServiceNameOf(program), switches);
    if (!service) return 0;  // started by hand: nothing to do
    if (!arguments.empty()) return service->Run(switches, program, stopSignals, std::cout, std::cerr);

    FilterControlPort port;
    TDM dataModule(port, programDirectory, KeyMaterialPath());
    if (dataModule.DataModuleCreate(std::cerr) != TDM::StartUp::Running) return 1;
    return service->Run(switches, program, stopSignals, std::cout, std::cerr);
}
