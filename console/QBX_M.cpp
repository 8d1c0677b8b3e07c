// QBX_M, the management console.

#include "console/windows/StartUp.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    return qbx::console::RunConsole(application);
}
