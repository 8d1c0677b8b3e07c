// QBXFltSim: the driver loaded into the simulated system, its two ports served on local sockets
// under <QBX_ROOT>/run/qbx until SIGTERM or SIGINT. For the service's tests and for trying the
// system by hand; debug lines go to standard error.

#include "Simulator.h"
#include "driver/core/Driver.h"
#include "wire/PortDatagram.h"
#include "platform/ProgramVersion.h"
#include "platform/Root.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

int main(int argc, char** argv) {
    if (qbx::platform::AnswerVersionOption(argc, argv, "QBXFltSim")) return 0;
    // Blocked before any thread starts, so that only sigwait below receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const std::string runDirectory = qbx::platform::RootPath(qbx::wire::PortFolder);
    std::error_code error;
    std::filesystem::create_directories(runDirectory, error);
    if (error) {
        std::fprintf(stderr, "QBXFltSim: cannot create %s: %s\n", runDirectory.c_str(), error.message().c_str());
        return 1;
    }

    qbx::sim::SimOptions options;
    options.RunDirectory = runDirectory;
    options.EchoDebug = true;
    qbx::sim::Simulator simulator(options);
    simulator.AddVolume({});
    std::unique_ptr<qbx::core::Driver> driver;
    qbx::flt::NTSTATUS status;
    {
        auto bound = simulator.Bind(simulator.SystemThread());
        status = qbx::core::Driver::DriverEntry(simulator, driver);
    }
    if (!qbx::flt::NT_SUCCESS(status)) {
        std::fprintf(stderr, "QBXFltSim: the driver did not load, status %08X\n", static_cast<unsigned>(status));
        return 1;
    }
    std::fprintf(stderr, "QBXFltSim: serving the driver's ports in %s\n", runDirectory.c_str());

    int signal = 0;
    sigwait(&stop, &signal);
    simulator.UnloadFilter();
    driver.reset();
    return 0;
}
