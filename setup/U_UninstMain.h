#pragma once
// TFrm_UninstMain: the uninstaller's confirmation window. Yes removes the installation whose
// folder holds the uninstaller; No ends the program.
#include <QDialog>

#include <filesystem>

namespace qbx::setup {

class TFrm_UninstMain : public QDialog {
    Q_OBJECT
public:
    // programFolder: the installed folder, the uninstaller's own.
    explicit TFrm_UninstMain(std::filesystem::path programFolder);

    void BtYesClick();
    void BtNoClick();

private:
    std::filesystem::path programFolder_;
};

}  // namespace qbx::setup
