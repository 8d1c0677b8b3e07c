/*
 * Implements the dialog that asks for a new secret twice in masked fields. BtOkClick accepts only
 * a non-empty, matching pair: it hands the text to a Secret, clears both fields and accepts.
 * Cancelling, or destroying the dialog, also clears the fields. Ask runs the dialog modally and
 * returns the stored secret after an accepted run.
 */
#include "setup/U_NewSecret.h"

#include "localization/MessageBoxes.h"
#include "localization/MessageKeys.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace qbx::setup {

using localization::LangText;

TFrm_NewSecret::TFrm_NewSecret(QWidget* owner, std::string_view promptKey) : QDialog(owner) {
    setObjectName("Frm_NewSecret");
    setWindowTitle(LangText(localization::key::idinfo));
    auto* layout = new QGridLayout(this);
    auto* label1 = new QLabel(LangText(promptKey), this);
    label1->setObjectName("Label1");
    edFirst_ = new QLineEdit(this);
    edFirst_->setObjectName("EdFirst");
    auto* label2 = new QLabel(LangText(localization::key::SecretAgain), this);
    label2->setObjectName("Label2");
    edSecond_ = new QLineEdit(this);
    edSecond_->setObjectName("EdSecond");
    // Both entries are masked; the minimum width keeps the fields usable inside the grid.
    for (QLineEdit* field : {edFirst_, edSecond_}) {
        field->setEchoMode(QLineEdit::Password);
        field->setMinimumWidth(220);
    }
    lbError_ = new QLabel(this);
    lbError_->setObjectName("LbError");
    lbError_->setStyleSheet("color: #b00000");
    auto* btOk = new QPushButton(LangText(localization::key::SecretOk), this);
    btOk->setObjectName("BtOk");
    btOk->setDefault(true);
    auto* btCancel = new QPushButton(LangText(localization::key::SecretCancel), this);
    btCancel->setObjectName("BtCancel");
    layout->addWidget(label1, 0, 0);
    layout->addWidget(edFirst_, 0, 1, 1, 2);
    layout->addWidget(label2, 1, 0);
    layout->addWidget(edSecond_, 1, 1, 1, 2);
    layout->addWidget(lbError_, 2, 0, 1, 3);
    layout->addWidget(btOk, 3, 1);
    layout->addWidget(btCancel, 3, 2);
    connect(btOk, &QPushButton::clicked, this, &TFrm_NewSecret::BtOkClick);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Clearing on reject, in addition to the destructor, removes the typed text as soon as the
    // dialog is cancelled.
    connect(this, &QDialog::rejected, this, &TFrm_NewSecret::ClearFields);
}

TFrm_NewSecret::~TFrm_NewSecret() { ClearFields(); }

void TFrm_NewSecret::BtOkClick() {
    if (edFirst_->text().isEmpty()) {
        lbError_->setText(LangText(localization::key::SecretEmpty));
        return;
    }
    // On a mismatch only the second field is cleared, so the user retypes the confirmation against
    // the first entry.
    if (edFirst_->text() != edSecond_->text()) {
        lbError_->setText(LangText(localization::key::SecretDiffer));
        edSecond_->clear();
        return;
    }
    // The text goes through a local string handed to Secret::Take; the fields are cleared before
    // accept, so the widgets no longer hold it.
    std::string typed = edFirst_->text().toStdString();
    entered_ = secret::Secret::Take(typed);
    ClearFields();
    accept();
}

// QLineEdit keeps no undo history in password mode; clearing drops the text it holds.
void TFrm_NewSecret::ClearFields() {
    edFirst_->clear();
    edSecond_->clear();
}

std::optional<secret::Secret> TFrm_NewSecret::Ask(QWidget* owner, std::string_view promptKey) {
    TFrm_NewSecret dialog(owner, promptKey);
    // Anything but Accepted, such as Cancel or closing the window, gives nothing. An accepted
    // dialog holds a secret, since BtOkClick sets it before accepting.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.Entered();
}

}  // namespace qbx::setup
