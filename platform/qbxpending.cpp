// qbxpending: the boot-time step that carries out the moves and deletions scheduled for the
// next restart (see platform/Restart.h). Prints each operation that failed; exit status 1 when
// any did.

#include "platform/ProgramVersion.h"
#include "platform/Restart.h"

#include <iostream>

int main(int argc, char** argv) {
    if (qbx::platform::AnswerVersionOption(argc, argv, "qbxpending")) return 0;
    const std::vector<std::string> failures = qbx::platform::CarryOutPendingRenames();
    for (const std::string& failure : failures) std::cerr << "qbxpending: " << failure << "\n";
    return failures.empty() ? 0 : 1;
}
