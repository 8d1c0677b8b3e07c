// QBX_M, the management console.

#include "console/client/ClientLibrary.h"
#include "console/windows/StartUp.h"

#include <QApplication>

int main(int argc, char** argv)
{
    const qbx::console::ClientLibrary client;
    QApplication application(argc, argv);
    return qbx::console::RunConsole(application);
}
