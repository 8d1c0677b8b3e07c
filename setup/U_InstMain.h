#pragma once
// TFrm_InstMain: the setup window. Borderless, 550 x 360 over its background picture, dragged
// by the picture; it installs the programs of the distribution's Program/ folder into
// <path>/QBX/ and starts the uninstaller of an earlier installation.
#include "platform/NamedMutex.h"

#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qbx::setup {

// Where the user wants the key backup written; empty for none. Tests replace the dialog.
using BackupFileChoice = std::function<QString(QWidget* owner)>;
void SetBackupFileChoice(BackupFileChoice choice);

// The single-instance lock of the setup; nothing (after the "running" box) when another
// setup holds it.
std::optional<platform::NamedMutex> ClaimSetupInstance();

class TFrm_InstMain : public QWidget {
    Q_OBJECT
public:
    // distribution: the folder holding Program/, Lang/ and the setup itself.
    explicit TFrm_InstMain(std::filesystem::path distribution);

    const std::string& InstallPath() const noexcept { return installPath_; }

    void BtInstClick();
    void BtUninstClick();
    void BtPathClick();
    void LbExitClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    void Image1MouseDown(const QPoint& position);
    void Image1MouseMove(const QPoint& position);
    void Image1MouseUp();
    // The steps after the copy; false when the installation stopped with a message.
    bool SetUpKeyAndPassword(const std::filesystem::path& target);
    void OfferKeyBackup(const std::filesystem::path& target);
    void SetInstallPath(std::string path);

    std::filesystem::path distribution_;
    std::string installPath_;
    QLabel* image1_;
    QLabel* lbExit_;
    QLineEdit* edPath_;
    QPushButton* btPath_;
    QCheckBox* cbMOnly_;
    QPushButton* btInst_;
    QPushButton* btUninst_;
};

}  // namespace qbx::setup
