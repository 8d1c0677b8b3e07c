/*
 * Gives the project version from the QBX_VERSION macro, and prints the program name and that
 * version when the first argument is exactly "--version".
 */
#include "platform/ProgramVersion.h"

#include <cstdio>

namespace qbx::platform {

std::string_view ProjectVersion() noexcept { return QBX_VERSION; }

bool AnswerVersionOption(int argc, const char* const* argv, std::string_view program) {
    if (argc < 2 || std::string_view(argv[1]) != "--version") return false;
    std::printf("%.*s %.*s\n", static_cast<int>(program.size()), program.data(),
                static_cast<int>(ProjectVersion().size()), ProjectVersion().data());
    return true;
}

}  // namespace qbx::platform
