/*
 * Builds the borderless main window and drives the protection service from it. Each button sends
 * its request off the window thread, and the callback updates labels and button states. The
 * translated texts of BtSev and BtOut act as state: a click reads them to decide which command to
 * send. Export and lock stay disabled until the status read in FormCreate, or a successful
 * switch-on, reports protection running. The file and password dialogs open modally, and the file
 * dialog only once a file key is available.
 */
#include "console/windows/U_QBXMain.h"

#include "console/U_Func.h"
#include "console/windows/BitmapButton.h"
#include "localization/Borderless.h"
#include "console/windows/Controls.h"
#include "console/windows/Messages.h"
#include "console/windows/OffWindowThread.h"
#include "console/windows/Skin.h"
#include "console/windows/U_ChangePW.h"
#include "console/windows/U_DBOper.h"
#include "localization/MessageKeys.h"
#include "localization/Multilanguage.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

namespace qbx::console {
namespace key = localization::key;
using localization::CutRoundRect;
using localization::DragMouseDown;
using localization::DragMouseMove;
using localization::DragMouseUp;
using localization::MouseHandlers;

namespace {

// An image label whose artwork is requested at the label's own size.
QLabel* MakeImage(QWidget* parent, const char* name, QRect geometry, const QString& artwork) {
    auto* image = MakeControl<QLabel>(parent, name, geometry);
    image->setPixmap(Artwork(artwork, geometry.size()));
    return image;
}

QLabel* MakeWrappedLabel(QWidget* parent, const char* name, QRect geometry, const char* text) {
    auto* label = MakeControl<QLabel>(parent, name, geometry);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setText(QString::fromUtf8(text));
    return label;
}

// Which row of the protection switch a press took, and whether it succeeded.
enum class SevRow { SwitchOff, StartLocal, SwitchOn };
// row tells the callback which warning and which button states apply; ok is the result of that
// single call.
struct SevOutcome {
    SevRow row;
    bool ok;
};

}  // namespace

TFrm_QBXMain::TFrm_QBXMain(TDM& dm) : QWidget(nullptr, Qt::FramelessWindowHint | Qt::Window), dm_(dm) {
    setObjectName("Frm_QBXMain");
    setAttribute(Qt::WA_StyledBackground);
    setWindowTitle(QString::fromUtf8("TorvaneSQL Server数据库保密系统"));
    setFixedSize(475, 331);

    ImgTitle = MakeImage(this, "ImgTitle", QRect(0, 0, 475, 57), "title");
    new MouseHandlers(
        *ImgTitle, [this](QPoint at) { ImgTitleMouseDown(at); }, [this](QPoint at) { ImgTitleMouseMove(at); },
        [this](QPoint at) { ImgTitleMouseUp(at); });
    RzLabel8 = MakeControl<QLabel>(this, "RzLabel8", QRect(56, 12, 380, 32));
    RzLabel8->setText(QString::fromUtf8("TorvaneSQL数据保密系统 - QBX"));
    // Mouse events pass through the title text to the title image below, so dragging over the text
    // still moves the window.
    RzLabel8->setAttribute(Qt::WA_TransparentForMouseEvents);
    BtClose = new BitmapButton("close", QSize(22, 22), this);
    BtClose->setObjectName("BtClose");
    // Placed 8 px from the right edge: 475 - 22 - 8 = 445.
    BtClose->move(width() - 22 - 8, 8);

    Label2 = MakeControl<QLabel>(this, "Label2", QRect(24, 72, 64, 24));
    Label2->setText(QString::fromUtf8("服务："));
    LbSevStatus = MakeControl<QLabel>(this, "LbSevStatus", QRect(92, 72, 140, 24));
    LbSevStatus->setAlignment(Qt::AlignCenter);
    LbSevStatus->setText(QString::fromUtf8("未启动"));
    BtSev = MakeButton(this, "BtSev", QRect(345, 71, 110, 26), "启动服务");

    ImgCap1 = MakeImage(this, "ImgCap1", QRect(24, 117, 32, 32), "export");
    RzLabel4 = MakeWrappedLabel(this, "RzLabel4", QRect(66, 106, 266, 54),
                                "QBX缺省禁止导出数据库数据，若有必要，可控制开启导出，导出的文件为明文。");
    BtOut = MakeButton(this, "BtOut", QRect(345, 120, 110, 26), "允许导出");

    Image1 = MakeImage(this, "Image1", QRect(24, 175, 32, 32), "lock");
    RzLabel1 = MakeWrappedLabel(this, "RzLabel1", QRect(66, 164, 266, 54),
                                "紧急情况，QBX可远程控制使之失效。所有数据将无法使用。");
    BtLock = MakeButton(this, "BtLock", QRect(345, 178, 110, 26), "立即禁用");

    Image2 = MakeImage(this, "Image2", QRect(24, 233, 32, 32), "files");
    RzLabel2 =
        MakeWrappedLabel(this, "RzLabel2", QRect(66, 222, 266, 54), "数据库及备份文件可通过本管理工具进行加解密操作。");
    BtOper = MakeButton(this, "BtOper", QRect(345, 236, 110, 26), "数据库操作");

    LbPW = MakeControl<QLabel>(this, "LbPW", QRect(24, 292, 200, 22));
    LbPW->setText(QString::fromUtf8("修改密码"));
    LbPW->setCursor(Qt::PointingHandCursor);
    // The label acts as a link: it fires only when the button is released inside it, so pressing
    // and moving off cancels.
    new MouseHandlers(
        *LbPW, [](QPoint) {}, [](QPoint) {},
        [this](QPoint at) {
            if (LbPW->rect().contains(at)) LbPWClick();
        });
    BtExit = MakeButton(this, "BtExit", QRect(345, 290, 110, 26), "退出(&E)");

    connect(BtSev, &QPushButton::clicked, this, &TFrm_QBXMain::BtSevClick);
    connect(BtOut, &QPushButton::clicked, this, &TFrm_QBXMain::BtOutClick);
    connect(BtLock, &QPushButton::clicked, this, &TFrm_QBXMain::BtLockClick);
    connect(BtOper, &QPushButton::clicked, this, &TFrm_QBXMain::BtOperClick);
    connect(BtExit, &QPushButton::clicked, this, &TFrm_QBXMain::BtExitClick);
    connect(BtClose, &QAbstractButton::clicked, this, &TFrm_QBXMain::BtCloseClick);

    auto* multilanguage = new localization::TMultilanguage(*this);
    multilanguage->setObjectName("Multilanguage1");
    multilanguage->SetActive(true);

    FormCreate();
}

// Export and lock start disabled. Only a status text equal to the translated running text enables
// them and switches BtSev to offer stopping; any other status keeps the defaults.
void TFrm_QBXMain::FormCreate() {
    CutRoundRect(*this);
    KeepOpenWhileRequestRuns(*this);
    BtOut->setEnabled(false);
    BtLock->setEnabled(false);
    RunOffWindowThread(
        *this, [this] { return GetProtectionStatus(dm_); },
        [this](const std::string& status) {
            LbSevStatus->setText(QString::fromStdString(status));
            if (LbSevStatus->text() == LangText(key::HasRun)) {
                BtSev->setText(LangText(key::StopSvc));
                BtOut->setEnabled(true);
                BtLock->setEnabled(true);
            }
        });
}

void TFrm_QBXMain::ShowProtection(bool on) {
    BtSev->setText(LangText(on ? key::StopSvc : key::RunSvc));
    LbSevStatus->setText(LangText(on ? key::HasRun : key::NotRun));
}

void TFrm_QBXMain::BtSevClick() {
    // switchedOff is true when the button offers to start. The worker then sends the off command
    // when protection runs, starts a stopped local service, or otherwise sends the on command.
    const bool switchedOff = BtSev->text() == LangText(key::RunSvc);
    RunOffWindowThread(
        *this,
        [this, switchedOff] {
            if (!switchedOff) return SevOutcome{SevRow::SwitchOff, SendCommand(dm_, "cSetKeyUnplug")};
            if (dm_.LocalService && !ServiceRunning()) return SevOutcome{SevRow::StartLocal, StartLocalService()};
            return SevOutcome{SevRow::SwitchOn, SendCommand(dm_, "cSetKeyPlug")};
        },
        [this](SevOutcome outcome) {
            switch (outcome.row) {
                case SevRow::SwitchOff:
                    if (!outcome.ok) {
                        ShowMessageKey(this, MessageKind::Warning, key::StopSvcFal);
                        return;
                    }
                    ShowProtection(false);
                    BtOut->setEnabled(false);
                    BtLock->setEnabled(false);
                    return;
                // Starting the local service only changes the texts; export and lock stay as they
                // were.
                case SevRow::StartLocal:
                    if (!outcome.ok) {
                        ShowMessageKey(this, MessageKind::Warning, key::RunLSvcFal);
                        return;
                    }
                    ShowProtection(true);
                    return;
                case SevRow::SwitchOn:
                    if (!outcome.ok) {
                        ShowMessageKey(this, MessageKind::Warning, key::RunRSvcFal);
                        return;
                    }
                    ShowProtection(true);
                    BtOut->setEnabled(true);
                    BtLock->setEnabled(true);
                    return;
            }
        });
}

void TFrm_QBXMain::BtOutClick() {
    // The command depends on whether the button currently offers permitting. Success swaps its
    // text so the next click sends the other command; failure leaves the text as it was.
    const bool forbidden = BtOut->text() == LangText(key::LetExport);
    RunOffWindowThread(
        *this, [this, forbidden] { return SendCommand(dm_, forbidden ? "CanOutSet" : "CanOutClr"); },
        [this, forbidden](bool ok) {
            if (!ok) {
                ShowMessageKey(this, MessageKind::Warning, forbidden ? key::LetExportFal : key::KitExportFal);
                return;
            }
            BtOut->setText(LangText(forbidden ? key::KitExport : key::LetExport));
        });
}

void TFrm_QBXMain::BtLockClick() {
    // Only an explicit No stops here; any other answer goes on to lock.
    if (ShowMessageKey(this, MessageKind::Question, key::DisableQBX) == MessageAnswer::No) return;
    RunOffWindowThread(
        *this, [this] { return SendCommand(dm_, "LockProc"); },
        [this](bool ok) {
            if (!ok) {
                ShowMessageKey(this, MessageKind::Warning, key::DisableFal);
                return;
            }
            // BtSev is disabled as well, and nothing in this window enables it again.
            LbSevStatus->setText(LangText(key::NotRun));
            BtSev->setEnabled(false);
            BtOut->setEnabled(false);
            BtLock->setEnabled(false);
            ShowMessageKey(this, MessageKind::Information, key::DisableSuc);
        });
}

void TFrm_QBXMain::BtOperClick() {
    // A key already held is used at once. Otherwise it is fetched off the window thread, and
    // OpenDBOper then reads it from dm_.FileKey.
    if (!dm_.FileKey.Empty()) {
        OpenDBOper();
        return;
    }
    RunOffWindowThread(
        *this, [this] { return !GetFileKey(dm_).Empty(); },
        [this](bool received) {
            if (received)
                OpenDBOper();
            else
                ShowMessageKey(this, MessageKind::Warning, key::GetSevDataFal);
        });
}

void TFrm_QBXMain::OpenDBOper() {
    // Modal and on the stack; the dialog is destroyed when exec returns, and its destructor waits
    // for a running batch.
    TFrm_DBOper window(dm_.FileKey.View(), this);
    window.exec();
}

void TFrm_QBXMain::LbPWClick() {
    TFrm_ChangePW window(dm_, this);
    window.exec();
}

void TFrm_QBXMain::BtExitClick() { close(); }

void TFrm_QBXMain::BtCloseClick() { close(); }

void TFrm_QBXMain::ImgTitleMouseDown(QPoint at) {
    // A minimized or maximized window is not dragged.
    if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized)) return;
    DragMouseDown(*this, at);
}

void TFrm_QBXMain::ImgTitleMouseMove(QPoint at) { DragMouseMove(*this, *this, at); }

void TFrm_QBXMain::ImgTitleMouseUp(QPoint) { DragMouseUp(*this); }

// Brings forward the active modal dialog if there is one, otherwise this window. It is restored
// from minimized, then shown, raised and activated.
void TFrm_QBXMain::BringToFront() {
    QWidget* front = QApplication::activeModalWidget();
    if (front == nullptr) front = this;
    if (front->isMinimized()) front->showNormal();
    front->show();
    front->raise();
    front->activateWindow();
}

}  // namespace qbx::console
