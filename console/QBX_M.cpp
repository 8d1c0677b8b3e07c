// QBX_M, the management console.

#include "console/client/ClientLibrary.h"
#include "console/windows/StartUp.h"
#include "platform/ProgramVersion.h"

#include <QApplication>

int main(int argc, char** argv) {
    // Answered before the application starts: no display is needed for it.
    if (qbx::platform::AnswerVersionOption(argc, argv, "QBX_M")) return 0;
    const qbx::console::ClientLibrary client;
    QApplication application(argc, argv);
    return qbx::console::RunConsole(application);
}
