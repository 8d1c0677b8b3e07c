// Unrig: the uninstaller, in the installed folder.
#include "localization/LangStrings.h"
#include "platform/ProgramFolder.h"
#include "platform/ProgramVersion.h"
#include "setup/U_UninstMain.h"

#include <QApplication>

int main(int argc, char** argv) {
    // Answered before the application starts: no display is needed for it.
    if (qbx::platform::AnswerVersionOption(argc, argv, "Unrig")) return 0;
    QApplication application(argc, argv);
    qbx::localization::LoadLangStrings();
    qbx::setup::TFrm_UninstMain window(qbx::platform::ProgramFolder());
    window.show();
    return QApplication::exec();
}
