#pragma once
// TFrm_QBXMain: the console's main window. It shows whether protection is on, switches it on and
// off, allows or forbids export, disables the whole system in an emergency, and opens the
// database-file operations and the password change windows. It reads the protection state once,
// when created; afterwards it shows what its own actions made of it. Borderless, 475 x 331.

#include "console/U_DM.h"

#include <QWidget>

class QAbstractButton;
class QLabel;
class QPushButton;

namespace qbx::console {

class TFrm_QBXMain : public QWidget {
public:
    explicit TFrm_QBXMain(TDM& dm);

    void BtSevClick();
    void BtOutClick();
    void BtLockClick();
    void BtOperClick();
    void LbPWClick();
    void BtExitClick();
    void BtCloseClick();
    void ImgTitleMouseDown(QPoint at);
    void ImgTitleMouseMove(QPoint at);
    void ImgTitleMouseUp(QPoint at);

    // Brings the window, or the dialog open over it, to the front.
    void BringToFront();

private:
    void FormCreate();
    void ShowProtection(bool on);
    void OpenDBOper();

    TDM& dm_;
    QLabel* ImgTitle;
    QLabel* RzLabel8;
    QAbstractButton* BtClose;
    QLabel* Label2;
    QLabel* LbSevStatus;
    QPushButton* BtSev;
    QLabel* ImgCap1;
    QLabel* RzLabel4;
    QPushButton* BtOut;
    QLabel* Image1;
    QLabel* RzLabel1;
    QPushButton* BtLock;
    QLabel* Image2;
    QLabel* RzLabel2;
    QPushButton* BtOper;
    QLabel* LbPW;
    QPushButton* BtExit;
};

}  // namespace qbx::console
