#pragma once
// TFrm_ChangePW: the logged-in administrator replaces the administrator password: the old one is
// checked again, the new one stored through the service client (or in the settings file while
// the local service is stopped). A fixed 226 x 155 dialog that stays open after every outcome.

#include "console/U_DM.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qbx::console {

class TFrm_ChangePW : public QDialog {
public:
    TFrm_ChangePW(TDM& dm, QWidget* parent);

    void cxButton1Click();
    void BtnOKClick();
    void CBShowClick();

private:
    TDM& dm_;
    QLabel* Label1;
    QLineEdit* EdoPW;
    QLabel* Label2;
    QLineEdit* EdnPW;
    QPushButton* BtnOK;
    QPushButton* cxButton1;
    QCheckBox* CBShow;
};

}  // namespace qbx::console
