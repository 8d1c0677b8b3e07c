// Unrig: the uninstaller, in the installed folder.
#include "localization/LangStrings.h"
#include "platform/ProgramFolder.h"
#include "setup/U_UninstMain.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    qbx::localization::LoadLangStrings();
    qbx::setup::TFrm_UninstMain window(qbx::platform::ProgramFolder());
    window.show();
    return QApplication::exec();
}
