/*
 * Builds the borderless login dialog and carries a login through. BtOkClick checks the address and
 * port fields, hands them to the data module, and passes the password to CheckLogin, which runs
 * the check off the window thread. On success the connection is saved, LoggedIn is set and the
 * dialog is accepted. An unknown certificate leads to a trust question and, once its pin is
 * stored, to the same check again; a changed certificate or a wrong password only shows a warning.
 * Dragging the background image moves the window, and Enter starts a login unless a request is
 * already running.
 */
#include "console/windows/U_Login.h"

#include "console/U_Func.h"
#include "console/client/ServerPins.h"
#include "console/windows/BitmapButton.h"
#include "console/windows/Controls.h"
#include "localization/Borderless.h"
#include "console/windows/Messages.h"
#include "console/windows/OffWindowThread.h"
#include "console/windows/Skin.h"
#include "localization/MessageKeys.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

namespace qbx::console {
namespace key = localization::key;
using localization::CutRoundRect;
using localization::DragMouseDown;
using localization::DragMouseMove;
using localization::DragMouseUp;
using localization::MouseHandlers;

TFrm_Login::TFrm_Login(TDM& dm, QWidget* parent) : QDialog(parent, Qt::FramelessWindowHint | Qt::Dialog), dm_(dm) {
    setObjectName("Frm_Login");
    setWindowTitle(QString::fromUtf8("用户登录"));
    setFixedSize(370, 229);

    // The background fills the whole dialog and takes the mouse presses that drag the window.
    ImgBack = MakeControl<QLabel>(this, "ImgBack", rect());
    ImgBack->setPixmap(Artwork("login", size()));
    new MouseHandlers(
        *ImgBack, [this](QPoint at) { ImgBackMouseDown(at); }, [this](QPoint at) { ImgBackMouseMove(at); },
        [this](QPoint at) { ImgBackMouseUp(at); });

    LbInf = MakeControl<QLabel>(this, "LbInf", QRect(30, 54, 250, 20));
    LbInf->setText(QString::fromUtf8("请输入登录密码"));

    // Created in tab order.
    Edpw = MakeControl<QLineEdit>(this, "Edpw", QRect(96, 86, 190, 24));
    MaskPassword(*Edpw);
    BtClose = new BitmapButton("close", QSize(22, 22), this);
    BtClose->setObjectName("BtClose");
    BtClose->move(340, 11);
    BtOk = new BitmapButton("ok", QSize(44, 32), this);
    BtOk->setObjectName("BtOk");
    BtOk->move(296, 82);
    EdSev = MakeControl<QLineEdit>(this, "EdSev", QRect(96, 140, 128, 24));
    EdPrt = MakeControl<QLineEdit>(this, "EdPrt", QRect(270, 140, 70, 24));
    // The tab order is set explicitly: password, close, OK, address, port.
    setTabOrder(Edpw, BtClose);
    setTabOrder(BtClose, BtOk);
    setTabOrder(BtOk, EdSev);
    setTabOrder(EdSev, EdPrt);

    connect(BtOk, &QAbstractButton::clicked, this, &TFrm_Login::BtOkClick);
    connect(BtClose, &QAbstractButton::clicked, this, &TFrm_Login::BtCloseClick);
    FormCreate();
    Edpw->setFocus();
}

// Rounds the corners and fills the address and port fields from the data module's stored values.
void TFrm_Login::FormCreate() {
    CutRoundRect(*this);
    KeepOpenWhileRequestRuns(*this);
    EdSev->setText(QString::fromStdString(dm_.ServerHost));
    EdPrt->setText(QString::number(dm_.ServerPort));
}

void TFrm_Login::BtOkClick() {
    // An empty field gets the focus and a warning; nothing is sent.
    if (EdSev->text().isEmpty()) {
        EdSev->setFocus();
        ShowMessageKey(this, MessageKind::Warning, key::ServerNull);
        return;
    }
    if (EdPrt->text().isEmpty()) {
        EdPrt->setFocus();
        ShowMessageKey(this, MessageKind::Warning, key::PortNull);
        return;
    }
    bool isPort = false;
    // "1433" gives 1433, while "70000" or "x1" give 0 after the range test below.
    const int port = EdPrt->text().toInt(&isPort);
    // A port field that holds no port number reaches no service; the local check still runs.
    dm_.UseServer(EdSev->text().toStdString(), isPort && port > 0 && port <= 65535 ? port : 0);
    std::string password = Edpw->text().toStdString();
    CheckLogin(secret::Secret::Take(password));
}

void TFrm_Login::CheckLogin(secret::Secret password) {
    // LastAnswer and LastPresented are copied inside the worker, right after the check, so the
    // callback reads the values from this very check.
    struct Outcome {
        bool accepted;
        ServiceAnswer::Kind answer;
        std::string presented;
    };
    RunOffWindowThread(
        *this,
        [this, password] {
            const bool accepted = CheckPassword(dm_, password.View());
            return Outcome{accepted, dm_.LastAnswer, dm_.LastPresented};
        },
        [this, password](const Outcome& outcome) {
            if (outcome.accepted) {
                // The save's result is discarded, so a failure to save does not stop the login.
                static_cast<void>(dm_.SaveConnection(EdSev->text().toStdString(), EdPrt->text().toStdString()));
                dm_.LoggedIn = true;
                accept();
                return;
            }
            // The check is repeated only when the user trusted the certificate and its pin was
            // stored. Each retry runs as a new worker.
            if (outcome.answer == ServiceAnswer::Kind::UnknownCertificate && AcceptCertificate(outcome.presented)) {
                CheckLogin(password);
                return;
            }
            Edpw->setFocus();
            // A changed certificate is only reported with its fingerprint; no choice to trust it
            // is offered here.
            if (outcome.answer == ServiceAnswer::Kind::CertificateChanged)
                ShowMessage(this, MessageKind::Warning, CertificateText(key::CertChgErr, outcome.presented));
            else
                ShowMessageKey(this, MessageKind::Warning, key::PWError);
        });
}

// The text is the message, a blank line, the pin key of the current host and port, then "SHA-256"
// and the fingerprint.
QString TFrm_Login::CertificateText(std::string_view messageKey, const std::string& fingerprint) const {
    return LangText(messageKey) + "\n\n" + QString::fromStdString(PinKeyOf(dm_.Endpoint.host, dm_.Endpoint.port)) +
           "\nSHA-256 " + QString::fromStdString(fingerprint);
}

bool TFrm_Login::AcceptCertificate(const std::string& presented) {
    // Any answer other than Yes leaves the certificate untrusted. A storing failure shows its
    // error and returns false, so no retry follows.
    if (ShowMessage(this, MessageKind::Question, CertificateText(key::CertNewAsk, presented)) != MessageAnswer::Yes)
        return false;
    const platform::Status stored = StorePin(UserSettingsPath(), dm_.Endpoint.host, dm_.Endpoint.port, presented);
    if (!stored) ShowMessage(this, MessageKind::Warning, QString::fromStdString(stored.Error()));
    return static_cast<bool>(stored);
}

void TFrm_Login::BtCloseClick() { reject(); }

void TFrm_Login::ImgBackMouseDown(QPoint at) { DragMouseDown(*ImgBack, at); }

void TFrm_Login::ImgBackMouseMove(QPoint at) { DragMouseMove(*ImgBack, *this, at); }

void TFrm_Login::ImgBackMouseUp(QPoint) { DragMouseUp(*ImgBack); }

void TFrm_Login::keyPressEvent(QKeyEvent* event) {
    // Enter logs in from any field, as the default button would.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Enter is ignored while a request runs. Other keys go to QDialog, where Escape rejects
        // the dialog.
        if (!RequestRunning(*this)) BtOkClick();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace qbx::console
