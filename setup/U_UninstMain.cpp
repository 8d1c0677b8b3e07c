/*
 * Implements the uninstaller's confirmation window. BtYesClick hides the window and asks a running
 * main window to close. It then removes, in order, the install key, the service, the SQL Server
 * ordering, the driver, the pending-rename step and the shortcuts, and the key material when the
 * user agrees. Last it removes the service files and the program folder, then shows the success
 * message.
 */
#include "setup/U_UninstMain.h"

#include "localization/LangStrings.h"
#include "localization/MessageBoxes.h"
#include "localization/MessageKeys.h"
#include "localization/Multilanguage.h"
#include "platform/WindowEndpoint.h"
#include "setup/U_func.h"
#include "setup/unrig/U_Func.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

namespace qbx::setup {

namespace key = localization::key;
using localization::LangText;
using localization::MessageAnswer;
using localization::MessageKind;
using localization::ShowMessage;
using localization::ShowMessageKey;

TFrm_UninstMain::TFrm_UninstMain(std::filesystem::path programFolder) : programFolder_(std::move(programFolder)) {
    setObjectName("Frm_UninstMain");
    setWindowTitle("卸载Torvane");
    setWindowFlags(Qt::Tool);
    setFixedSize(292, 127);
    QFont font("MS Sans Serif");
    font.setPointSize(8);
    setFont(font);
    auto* label1 = new QLabel("现在就卸载Torvane加密程序吗？", this);
    label1->setObjectName("Label1");
    label1->setGeometry(48, 36, 209, 13);
    auto* btYes = new QPushButton("是(&Y)", this);
    btYes->setObjectName("BtYes");
    btYes->setGeometry(84, 88, 75, 25);
    auto* btNo = new QPushButton("否(&N)", this);
    btNo->setObjectName("BtNo");
    btNo->setGeometry(188, 88, 75, 25);
    setTabOrder(btYes, btNo);
    btYes->setFocus();
    connect(btYes, &QPushButton::clicked, this, &TFrm_UninstMain::BtYesClick);
    connect(btNo, &QPushButton::clicked, this, &TFrm_UninstMain::BtNoClick);
    auto* multilanguage = new localization::TMultilanguage(*this);
    multilanguage->setObjectName("Multilanguage1");
    multilanguage->SetShowLanguageMenu(false);
    multilanguage->SetAutoGenIniFile(true);
    multilanguage->SetActive(true);
    if (const QScreen* screen = QApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TFrm_UninstMain::BtNoClick() { close(); }

void TFrm_UninstMain::BtYesClick() {
    // Hidden first so the window is gone while removal runs; the close request's result is
    // ignored, so removal goes on whether or not the main program answered.
    hide();
    (void)platform::PostWindowRequest("TFrm_QBXMain", platform::WindowRequest::Close);
    // Read before the key goes: only the registered installed folder is ever deleted whole.
    const std::string registered = ReadInstallPath();
    unrig::DeleteInstallKey();
    // Each removal runs only when the service or driver is installed, so a partial installation
    // still uninstalls.
    if (ServiceInstalled(ServiceName)) unrig::StopAndDeleteService(ServiceName);
    // First, so that the database server never needs a filter that is gone.
    unrig::RemoveSqlServerOrdering();
    if (ServiceInstalled(DriverName)) unrig::UninstallDriver(programFolder_);
    unrig::RemovePendingRenamesStep();
    unrig::DeleteShortcuts(localization::GetLangString(key::QBX_M), localization::GetLangString(key::UnInst),
                           localization::GetLangString(key::programs));
    // The key material is the one thing that protected files cannot be read without.
    if (unrig::KeyMaterialPresent() && ShowMessageKey(this, MessageKind::Question, key::DelKey) == MessageAnswer::Yes)
        unrig::DeleteKeyMaterial();
    unrig::DeleteServiceFiles();
    // The success text is read before the folder is deleted, because the installed folder holds a
    // Lang folder.
    const QString success = LangText(key::UninstSuc);
    // programFolder_ is compared with the path saved before the key went; on a mismatch the folder
    // stays, but success is still reported.
    if (unrig::IsRegisteredInstallation(programFolder_, registered)) unrig::DeleteFolderTree(programFolder_);
    ShowMessage(this, MessageKind::Information, success);
    close();
}

}  // namespace qbx::setup
