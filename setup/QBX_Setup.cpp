// QBX_Setup: the setup program, started from the distribution folder as root.
#include "localization/LangStrings.h"
#include "platform/ProgramFolder.h"
#include "platform/ProgramVersion.h"
#include "setup/U_InstMain.h"

#include <QApplication>

int main(int argc, char** argv) {
    // Answered before the application starts: no display is needed for it.
    if (qbx::platform::AnswerVersionOption(argc, argv, "QBX_Setup")) return 0;
    QApplication application(argc, argv);
    qbx::localization::LoadLangStrings();
    QApplication::setApplicationName("QBX_Setup");
    const std::optional<qbx::platform::NamedMutex> instance = qbx::setup::ClaimSetupInstance();
    if (!instance) return 0;
    qbx::setup::TFrm_InstMain window(qbx::platform::ProgramFolder());
    window.show();
    return QApplication::exec();
}
