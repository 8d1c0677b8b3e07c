/*
 * Runs the setup window. The user picks a parent folder, and BtInstClick checks privileges and
 * filter support, creates a safe folder below it and copies the distribution's Program folder. It
 * then records the install path and creates shortcuts. Unless only the management program is
 * chosen, it also sets up key material and the password, installs the service and the filter
 * driver, and starts them. The recorded path enables the uninstall button, which launches Unrig
 * from that folder.
 */
#include "setup/U_InstMain.h"

#include "localization/Borderless.h"
#include "localization/FormTexts.h"
#include "localization/LangStrings.h"
#include "localization/MessageBoxes.h"
#include "localization/MessageKeys.h"
#include "localization/Multilanguage.h"
#include "platform/ProcessStart.h"
#include "platform/Scm.h"
#include "platform/Security.h"
#include "platform/Shell.h"
#include "setup/SafeFolder.h"
#include "setup/U_NewSecret.h"
#include "setup/U_func.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QThread>

#include <chrono>

namespace qbx::setup {
namespace {

namespace fs = std::filesystem;
namespace key = localization::key;
using localization::LangText;
using localization::MessageAnswer;
using localization::MessageKind;
using localization::ShowMessage;
using localization::ShowMessageKey;

// Shared by SetBackupFileChoice and OfferKeyBackup; while it is empty, the save dialog is used.
BackupFileChoice& FileChoice() {
    static BackupFileChoice choice;
    return choice;
}

// The hourglass for the length of an installation, whichever way it ends.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// The filter reports itself ready once its folders are attached; the service plugs the key
// into its ports, so it starts only then.
bool WaitUntilRunning(std::string_view name) {
    // Polls up to 100 times at 100 ms, so it gives up after about ten seconds. A failed query or a
    // Stopped state returns false at once; any other state keeps it waiting.
    platform::Result<std::unique_ptr<platform::ServiceManager>> manager = platform::OpenServiceManager();
    if (!manager) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        platform::Result<platform::ServiceState> state = (*manager)->QueryStatus(std::string(name));
        if (!state || *state == platform::ServiceState::Stopped) return false;
        if (*state == platform::ServiceState::Running) return true;
        QThread::msleep(100);
    }
    return false;
}

// The parent owns the new control through Qt's parent-child tree, so it is deleted with the
// window.
template <class Control>
Control* Place(QWidget* parent, const char* name, int left, int top, int width, int height) {
    auto* control = new Control(parent);
    control->setObjectName(name);
    control->setGeometry(left, top, width, height);
    return control;
}

}  // namespace

void SetBackupFileChoice(BackupFileChoice choice) { FileChoice() = std::move(choice); }

// Both a failed creation and an existing mutex give nothing, but only the second shows the running
// warning; main keeps the returned mutex while the window runs.
std::optional<platform::NamedMutex> ClaimSetupInstance() {
    platform::Result<platform::NamedMutex> mutex = platform::NamedMutex::Create("QBX_Setup");
    if (mutex && mutex->AlreadyExisted()) {
        ShowMessageKey(nullptr, MessageKind::Warning, key::running);
        return std::nullopt;
    }
    if (!mutex) return std::nullopt;
    return std::move(*mutex);
}

TFrm_InstMain::TFrm_InstMain(fs::path distribution) : distribution_(std::move(distribution)) {
    setObjectName("Frm_InstMain");
    setWindowTitle("Frm_InstMain");
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setFixedSize(550, 360);
    QFont font("MS Sans Serif");
    font.setPointSize(8);
    setFont(font);

    // Image1 covers the whole window and carries the drag handlers, because the frameless window
    // has no title bar to move it by.
    image1_ = Place<QLabel>(this, "Image1", 0, 0, 550, 360);
    new localization::MouseHandlers(
        *image1_, [this](QPoint at) { Image1MouseDown(at); }, [this](QPoint at) { Image1MouseMove(at); },
        [this](QPoint) { Image1MouseUp(); });
    lbExit_ = Place<QLabel>(this, "LbExit", 477, 320, 32, 16);
    lbExit_->setText("退出");
    lbExit_->setToolTip("退出安装程序");
    lbExit_->setCursor(Qt::PointingHandCursor);
    QFont exitFont("MS Sans Serif");
    exitFont.setPointSize(10);
    lbExit_->setFont(exitFont);
    lbExit_->setStyleSheet("color: teal; background: transparent");
    // A QLabel has no click signal; eventFilter turns a mouse release on it into LbExitClick.
    lbExit_->installEventFilter(this);
    auto* label1 = Place<QLabel>(this, "Label1", 368, 84, 120, 16);
    label1->setText("安装路径：");
    label1->setStyleSheet("background: transparent");
    edPath_ = Place<QLineEdit>(this, "EdPath", 368, 104, 125, 21);
    edPath_->setReadOnly(true);
    btPath_ = Place<QPushButton>(this, "BtPath", 492, 104, 21, 21);
    btPath_->setText("...");
    cbMOnly_ = Place<QCheckBox>(this, "CBMOnly", 368, 140, 129, 15);
    cbMOnly_->setText("仅安装管理程序");
    btInst_ = Place<QPushButton>(this, "BtInst", 368, 184, 145, 29);
    btInst_->setText("开始安装");
    btInst_->setDefault(true);
    localization::KeepBuiltInTexts(*btInst_);
    btUninst_ = Place<QPushButton>(this, "BtUninst", 368, 250, 145, 31);
    btUninst_->setText("卸载QBX");
    btUninst_->setToolTip("卸载本机Plyx客户端程序");
    setTabOrder(btInst_, btPath_);
    setTabOrder(btPath_, cbMOnly_);
    setTabOrder(cbMOnly_, btUninst_);
    setTabOrder(btUninst_, edPath_);

    connect(btPath_, &QPushButton::clicked, this, &TFrm_InstMain::BtPathClick);
    connect(btInst_, &QPushButton::clicked, this, &TFrm_InstMain::BtInstClick);
    connect(btUninst_, &QPushButton::clicked, this, &TFrm_InstMain::BtUninstClick);

    auto* multilanguage = new localization::TMultilanguage(*this);
    multilanguage->setObjectName("Multilanguage1");
    multilanguage->SetShowLanguageMenu(false);
    multilanguage->SetAutoGenIniFile(true);
    multilanguage->SetActive(true);
    // Runs after every control exists, because it sets the picture, the uninstall button's state
    // and the path field.
    FormCreate();
    if (const QScreen* screen = QApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TFrm_InstMain::FormCreate() {
    image1_->setPixmap(QPixmap(QString::fromStdString((localization::LangFolder() / "bg.bmp").string())));
    // The earlier installation's path only decides whether uninstall is enabled; the path field
    // always starts at the program files folder.
    SetInstallPath(ReadInstallPath());
    edPath_->setText(QString::fromStdString(platform::GetSpecialFolder(platform::ProgramFilesFolder).string()));
}

void TFrm_InstMain::SetInstallPath(std::string path) {
    installPath_ = std::move(path);
    btUninst_->setEnabled(!installPath_.empty());
}

bool TFrm_InstMain::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lbExit_ && event->type() == QEvent::MouseButtonRelease) {
        LbExitClick();
        // Returning true consumes the release, so the label does nothing further with it.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TFrm_InstMain::Image1MouseDown(const QPoint& position) { localization::DragMouseDown(*image1_, position); }

void TFrm_InstMain::Image1MouseMove(const QPoint& position) { localization::DragMouseMove(*image1_, *this, position); }

void TFrm_InstMain::Image1MouseUp() { localization::DragMouseUp(*image1_); }

void TFrm_InstMain::LbExitClick() { close(); }

void TFrm_InstMain::BtPathClick() {
    const QString current = edPath_->text();
    const QString chosen =
        QFileDialog::getExistingDirectory(this, QString(), QFileInfo(current).isDir() ? current : QString());
    if (!chosen.isEmpty()) edPath_->setText(chosen);
}

void TFrm_InstMain::BtInstClick() {
    if (!platform::IsAdministrator()) {
        ShowMessageKey(this, MessageKind::Warning, key::NoAdmin);
        return;
    }
    if (!platform::EnableLoadDriverPrivilege()) {
        ShowMessageKey(this, MessageKind::Warning, key::LoadPriv);
        return;
    }
    if (!platform::FilterSupportPresent()) {
        ShowMessageKey(this, MessageKind::Warning, key::OSUpdate);
        return;
    }
    // Without SQL Server, answering No switches to installing only the management program; Yes
    // keeps the full installation.
    if (!cbMOnly_->isChecked() && !SqlServerInstalled() &&
        ShowMessageKey(this, MessageKind::Question, key::NOSQLSvc) == MessageAnswer::No)
        cbMOnly_->setChecked(true);

    const fs::path source = distribution_ / "Program";
    // The target is the chosen parent with InstalledFolderName appended, so choosing /opt installs
    // into /opt/ followed by that name.
    const fs::path target = fs::path(edPath_->text().toStdString()) / std::string(InstalledFolderName);
    // Programs that run as root go only where nobody else can replace them.
    if (!CreateSafeFolder(target)) {
        ShowMessageKey(this, MessageKind::Warning, key::UnsafePath);
        return;
    }
    // Kept in an optional so the hourglass can end before the final boxes; on the early returns,
    // it ends with the function.
    std::optional<WaitCursor> waiting(std::in_place);
    // A failure here is reported but does not stop the installation.
    if (!ClearPendingRenames(target)) ShowMessageKey(nullptr, MessageKind::Plain, key::registerfalse);
    // One warning box appears for each entry CopyFolderTree returns, so three entries give three
    // boxes, and the installation goes on.
    for (std::size_t unscheduled = CopyFolderTree(source, target).size(); unscheduled > 0; --unscheduled)
        ShowMessageKey(nullptr, MessageKind::Warning, key::instfalse);
    // Appending an empty path adds a trailing separator, so /opt/QBX becomes /opt/QBX/. The path
    // is recorded, and uninstall enabled, even if later steps fail.
    WriteInstallPath((target / "").string());
    SetInstallPath((target / "").string());
    if (!SecureSettingsFile(target / "QBX.ini")) {
        ShowMessageKey(this, MessageKind::Warning, key::SetConFal);
        return;
    }
    std::error_code ignored;
    // The error_code overload keeps a missing file or a failed removal from throwing or stopping
    // the installation.
    fs::remove(target / "Lang" / "Lang.ini", ignored);
    const std::string programs = localization::GetLangString(key::programs);
    CreateShortcut(target / "QBX_M", localization::GetLangString(key::QBX_M), DesktopPlace, programs);
    CreateShortcut(target / "QBX_M", localization::GetLangString(key::QBX_M), ProgramsPlace, programs);
    CreateShortcut(target / "Unrig", localization::GetLangString(key::Uninst), ProgramsPlace, programs);
    // A management-only install ends here, after the copy and the shortcuts, with no key, service
    // or driver.
    if (cbMOnly_->isChecked()) {
        ShowMessageKey(this, MessageKind::Information, key::InstMSuc);
        return;
    }
    // SetUpKeyAndPassword shows its own warning, so a false result only stops here.
    if (!SetUpKeyAndPassword(target)) return;
    if (!InstallService(ServiceName, ServiceName, target / std::string(ServiceName))) {
        ShowMessageKey(this, MessageKind::Warning, key::InstSvcFal);
        return;
    }
    // One build of the filter for this machine: no other builds to rename or delete.
    if (!InstallDriver(target, DriverName)) {
        ShowMessageKey(this, MessageKind::Warning, key::InstDrvFal);
        return;
    }
    FixDriverImagePath(platform::GetNativeArch().is64);
    InstallSqlServerOrdering();
    InstallPendingRenamesStep(target);
    // The filter first: the service plugs the key into its ports as it starts.
    const bool started = EnsureServiceRunning(DriverName) && WaitUntilRunning(DriverName);
    if (started) (void)EnsureServiceRunning(ServiceName);
    // The hourglass ends before the last boxes, so the user answers them with a normal cursor.
    waiting.reset();
    if (started) {
        ShowMessageKey(this, MessageKind::Information, key::InstSuc);
        return;
    }
    // The success text followed by the restart text, asked as a question; only Yes reboots.
    if (ShowMessage(this, MessageKind::Question, LangText(key::InstSuc) + LangText(key::InstRestart)) ==
        MessageAnswer::Yes)
        RebootWindows();
}

// Key material of a new installation, and the first administrator password. A reinstall keeps
// both as they are.
bool TFrm_InstMain::SetUpKeyAndPassword(const fs::path& target) {
    // Kept, so that a backup is offered only for key material created in this run.
    const bool newKey = !KeyMaterialExists();
    if (newKey && !CreateKeyMaterial(target)) {
        ShowMessageKey(this, MessageKind::Warning, key::KeyFal);
        return false;
    }
    // Asked only when no password is stored; a cancelled dialog and a failed store both stop with
    // the PWFal warning.
    if (!PasswordStored(target)) {
        const std::optional<secret::Secret> password = TFrm_NewSecret::Ask(this, key::FirstPW);
        if (!password || !StorePassword(target, password->View())) {
            ShowMessageKey(this, MessageKind::Warning, key::PWFal);
            return false;
        }
    }
    if (newKey) OfferKeyBackup(target);
    return true;
}

void TFrm_InstMain::OfferKeyBackup(const fs::path& target) {
    if (ShowMessageKey(this, MessageKind::Question, key::KeyBackup) != MessageAnswer::Yes) return;
    // A file choice set by a test takes the place of the save dialog; an empty name from either
    // skips the backup.
    const QString file =
        FileChoice() ? FileChoice()(this) : QFileDialog::getSaveFileName(this, LangText(key::KeyBackup));
    if (file.isEmpty()) return;
    // Cancelling the passphrase dialog drops the backup without a message.
    const std::optional<secret::Secret> passphrase = TFrm_NewSecret::Ask(this, key::Passphrase);
    if (!passphrase) return;
    if (ExportKey(target, file.toStdString(), passphrase->View()))
        ShowMessageKey(this, MessageKind::Information, key::KeyBackupSuc);
    else
        ShowMessageKey(this, MessageKind::Warning, key::KeyBackupFal);
}

void TFrm_InstMain::BtUninstClick() {
    // Uses the recorded install path, not the path field, so it launches the uninstaller of the
    // earlier installation.
    const fs::path uninstaller = fs::path(installPath_) / "Unrig";
    std::error_code error;
    if (!fs::exists(uninstaller, error)) {
        ShowMessageKey(this, MessageKind::Warning, key::UnInstFileMiss);
        return;
    }
    // A WinExec result of 32 or more counts as started, and the button is then disabled against a
    // second launch; lower results leave it enabled.
    if (platform::WinExec({uninstaller.string()}) >= 32) btUninst_->setEnabled(false);
}

}  // namespace qbx::setup
