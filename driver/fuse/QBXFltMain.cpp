// QBXFlt: attaches the folders of its command line and serves them until SIGTERM or SIGINT.
// Under systemd (Type=notify) it reports readiness once every folder is attached.

#include "driver/fuse/AttachedFolder.h"
#include "driver/fuse/DaemonOptions.h"
#include "driver/fuse/Hooks.h"
#include "platform/Scm.h"
#include "platform/SdNotify.h"


#include <signal.h>

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using qbx::fuse::AttachedFolder;

void DetachAll(std::vector<std::unique_ptr<AttachedFolder>>& folders, std::chrono::milliseconds grace) {
    for (auto& folder : folders) {
        const bool drained = folder->Detach(grace);
        std::fprintf(stderr, "QBXFlt Detach: %s%s\n", folder->Path().c_str(),
                     drained ? "" : " (files still open were cut off)");
    }
}

}  // namespace

int main(int argc, char** argv) {
    qbx::fuse::DaemonOptions options;
    std::string error;
    if (!qbx::fuse::ParseDaemonOptions(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)),
                                       options, error)) {
        std::fprintf(stderr, "QBXFlt: %s\n", error.c_str());
        return 2;
    }
    // Every thread started from here on leaves the stop signals to this one.
    sigset_t stop;
    ::sigemptyset(&stop);
    ::sigaddset(&stop, SIGTERM);
    ::sigaddset(&stop, SIGINT);
    ::sigaddset(&stop, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    qbx::fuse::Hooks hooks;
    std::vector<std::unique_ptr<AttachedFolder>> folders;
    for (const std::string& folder : options.folders) {
        auto attached = AttachedFolder::Attach(folder, options.engine, hooks, error);
        if (!attached) {
            std::fprintf(stderr, "QBXFlt Attach: %s\n", error.c_str());
            DetachAll(folders, options.stopGrace);
            return 1;
        }
        std::fprintf(stderr, "QBXFlt Attach: %s\n", attached->Path().c_str());
        folders.push_back(std::move(attached));
    }
    (void)qbx::platform::ReportServiceRunning();

    int signal = 0;
    do {
        ::sigwait(&stop, &signal);
    } while (signal == SIGHUP);
    qbx::platform::SdNotify("STOPPING=1");
    DetachAll(folders, options.stopGrace);
    return 0;
}
