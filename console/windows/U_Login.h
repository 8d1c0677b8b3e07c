#pragma once
// TFrm_Login: the console's first window. It asks for the service's address and port and the
// administrator password, checks the password through the service client, and on success
// remembers address and port and sets LoggedIn. Borderless, 370 x 229, its texts the same in
// every language (no translation component); its messages come from the message table.

#include "console/U_DM.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QAbstractButton;

namespace qbx::console {

class TFrm_Login : public QDialog {
public:
    TFrm_Login(TDM& dm, QWidget* parent = nullptr);

    void BtOkClick();
    void BtCloseClick();
    void ImgBackMouseDown(QPoint at);
    void ImgBackMouseMove(QPoint at);
    void ImgBackMouseUp(QPoint at);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void FormCreate();
    // The password check of a login, again after a certificate was accepted on first contact.
    void CheckLogin(secret::Secret password);
    // First contact with a service over TLS: the user is shown the certificate's fingerprint and
    // asked whether to trust it from now on; true when the pin was stored.
    bool AcceptCertificate(const std::string& presented);
    QString CertificateText(std::string_view messageKey, const std::string& fingerprint) const;

    TDM& dm_;
    QLabel* ImgBack;
    QLabel* LbInf;
    QLineEdit* Edpw;
    QAbstractButton* BtClose;
    QAbstractButton* BtOk;
    QLineEdit* EdSev;
    QLineEdit* EdPrt;
};

}  // namespace qbx::console
