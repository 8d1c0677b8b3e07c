// qbxinf: carries out a section of an INF file through the service manager, as the setup and
// the uninstaller ask for it:
//
//   qbxinf DefaultInstall 132 /opt/QBX/QBXFlt.inf
//   qbxinf DefaultUninstall 132 /opt/QBX/QBXFlt.inf
//
// The mode is accepted as the installer's callers give it: 128 (the INF's folder holds the
// files) is how this tool always works, and 4 (ask for a restart when needed) never applies,
// since nothing here needs one. Exit status: 0 done, 1 failed (the reason on standard error),
// 2 usage.
#include "platform/ProgramVersion.h"
#include "platform/Scm.h"
#include "setup/InfInstall.h"

#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
    using namespace qbx;
    if (platform::AnswerVersionOption(argc, argv, "qbxinf")) return 0;
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout
            << "usage: qbxinf SECTION MODE INF-FILE\n"
               "       qbxinf --help | --version\n"
               "Carries out SECTION (DefaultInstall, DefaultUninstall) of INF-FILE through the service manager.\n";
        return 0;
    }
    if (argc != 4) {
        std::cerr << "usage: qbxinf SECTION MODE INF-FILE\n";
        return 2;
    }
    platform::Result<std::unique_ptr<platform::ServiceManager>> manager = platform::OpenServiceManager();
    if (!manager) {
        std::cerr << "qbxinf: " << manager.Error() << "\n";
        return 1;
    }
    const platform::Status done = setup::InstallHinfSection(argv[3], argv[1], **manager);
    if (!done) {
        std::cerr << "qbxinf: " << done.Error() << "\n";
        return 1;
    }
    return 0;
}
