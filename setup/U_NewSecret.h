#pragma once
// TFrm_NewSecret: a new password or passphrase, typed twice into masked fields. OK is refused
// while the field is empty or the two entries differ; the texts come from the message table.
#include "secret/Secret.h"

#include <QDialog>

#include <optional>
#include <string_view>

class QLabel;
class QLineEdit;
class QPushButton;

namespace qbx::setup {

class TFrm_NewSecret : public QDialog {
    Q_OBJECT
public:
    // promptKey: the message key of the first field's label.
    TFrm_NewSecret(QWidget* owner, std::string_view promptKey);
    ~TFrm_NewSecret() override;

    // The secret once OK was accepted; the fields are cleared then.
    const std::optional<secret::Secret>& Entered() const noexcept { return entered_; }

    // Shows the dialog modally; nothing when the user cancels.
    static std::optional<secret::Secret> Ask(QWidget* owner, std::string_view promptKey);

private:
    void BtOkClick();
    void ClearFields();

    QLineEdit* edFirst_;
    QLineEdit* edSecond_;
    QLabel* lbError_;
    std::optional<secret::Secret> entered_;
};

}  // namespace qbx::setup
