/*
 * A fixed-size dialog to change the password: cxButton1 checks the two fields on the window
 * thread, then a pool thread checks the old password and stores the new one while the dialog's
 * controls are disabled, and the outcome is shown as a message box back on the window thread.
 * CBShow unmasks both fields at once; BtnOK closes the dialog, which refuses to close while the
 * change runs.
 */
#include "console/windows/U_ChangePW.h"

#include "console/U_Func.h"
#include "console/windows/Controls.h"
#include "console/windows/Messages.h"
#include "console/windows/OffWindowThread.h"
#include "localization/MessageKeys.h"
#include "localization/Multilanguage.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace qbx::console {
namespace key = localization::key;

namespace {

// How a change ended after the checks on the window thread.
enum class ChangeOutcome { OldRefused, Stored, NotStored };

}  // namespace

TFrm_ChangePW::TFrm_ChangePW(TDM& dm, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::CustomizeWindowHint),
      dm_(dm) {
    setObjectName("Frm_ChangePW");
    setWindowTitle(QString::fromUtf8("修改密码"));
    setFixedSize(226, 155);

    // Created in tab order, each label before its field.
    Label1 = MakeControl<QLabel>(this, "Label1", QRect(8, 16, 88, 22));
    Label1->setText(QString::fromUtf8("原密码："));
    EdoPW = MakeControl<QLineEdit>(this, "EdoPW", QRect(98, 15, 120, 24));
    MaskPassword(*EdoPW);
    Label2 = MakeControl<QLabel>(this, "Label2", QRect(8, 48, 88, 22));
    Label2->setText(QString::fromUtf8("新密码："));
    EdnPW = MakeControl<QLineEdit>(this, "EdnPW", QRect(98, 47, 120, 24));
    MaskPassword(*EdnPW);
    Label1->setBuddy(EdoPW);
    Label2->setBuddy(EdnPW);
    BtnOK = MakeButton(this, "BtnOK", QRect(122, 115, 90, 26), "关闭(&C)");
    cxButton1 = MakeButton(this, "cxButton1", QRect(14, 115, 90, 26), "确定(&O)");
    CBShow = MakeControl<QCheckBox>(this, "CBShow", QRect(98, 79, 120, 22));
    CBShow->setText(QString::fromUtf8("显示密码"));
    setTabOrder(EdoPW, EdnPW);
    setTabOrder(EdnPW, BtnOK);
    setTabOrder(BtnOK, cxButton1);
    setTabOrder(cxButton1, CBShow);

    connect(cxButton1, &QPushButton::clicked, this, &TFrm_ChangePW::cxButton1Click);
    connect(BtnOK, &QPushButton::clicked, this, &TFrm_ChangePW::BtnOKClick);
    connect(CBShow, &QCheckBox::clicked, this, &TFrm_ChangePW::CBShowClick);

    auto* multilanguage = new localization::TMultilanguage(*this);
    multilanguage->setObjectName("Multilanguage1");
    multilanguage->SetActive(true);
    // Without this, a close or Escape during the change could end the dialog while the worker
    // still uses it through this.
    KeepOpenWhileRequestRuns(*this);
    EdoPW->setFocus();
}

void TFrm_ChangePW::CBShowClick() {
    const QLineEdit::EchoMode mode = CBShow->isChecked() ? QLineEdit::Normal : QLineEdit::Password;
    EdoPW->setEchoMode(mode);
    EdnPW->setEchoMode(mode);
}

void TFrm_ChangePW::cxButton1Click() {
    // The equality check comes first, so two empty fields give EqualPWErr rather than NewPWNull.
    if (EdoPW->text() == EdnPW->text()) {
        EdnPW->setFocus();
        ShowMessageKey(this, MessageKind::Warning, key::EqualPWErr);
        return;
    }
    // An empty password would leave the system open to anybody: refused before anything is sent.
    if (EdnPW->text().isEmpty()) {
        EdnPW->setFocus();
        ShowMessageKey(this, MessageKind::Warning, key::NewPWNull);
        return;
    }
    // The worker gets the texts as Secrets and never reads the fields, which belong to the window
    // thread.
    std::string oldPassword = EdoPW->text().toStdString();
    std::string newPassword = EdnPW->text().toStdString();
    RunOffWindowThread(
        *this,
        [this, oldSecret = secret::Secret::Take(oldPassword), newSecret = secret::Secret::Take(newPassword)] {
            // The old password is checked first; when it is refused, nothing is stored.
            if (!CheckPassword(dm_, oldSecret.View())) return ChangeOutcome::OldRefused;
            return SetPassword(dm_, newSecret.View()) ? ChangeOutcome::Stored : ChangeOutcome::NotStored;
        },
        [this](ChangeOutcome outcome) {
            switch (outcome) {
                case ChangeOutcome::OldRefused:
                    EdoPW->setFocus();
                    ShowMessageKey(this, MessageKind::Warning, key::OldPWErr);
                    return;
                case ChangeOutcome::Stored:
                    ShowMessageKey(this, MessageKind::Information, key::SetNewPWSuc);
                    return;
                case ChangeOutcome::NotStored:
                    ShowMessageKey(this, MessageKind::Warning, key::SetNewPWErr);
                    return;
            }
        });
}

// While a change runs, the filter set up by KeepOpenWhileRequestRuns refuses this close.
void TFrm_ChangePW::BtnOKClick() { close(); }

}  // namespace qbx::console
