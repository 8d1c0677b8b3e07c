// qbx_setup_screens: pictures of the setup and uninstaller windows in Chinese and English, for
// the documentation. Run under a display (xvfb-run) from a distribution folder made by
// scripts/dist:
//
//   xvfb-run -a qbx_setup_screens DIST OUTPUT-FOLDER
#include "localization/LangStrings.h"
#include "platform/ProgramFolder.h"
#include "setup/U_InstMain.h"
#include "setup/U_UninstMain.h"

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

void Save(QWidget& window, const std::filesystem::path& file) {
    window.show();
    for (int round = 0; round < 20; ++round) {
        QApplication::processEvents();
        QThread::msleep(20);
    }
    window.grab().save(QString::fromStdString(file.string()), "PNG");
    window.hide();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qbx_setup_screens DIST OUTPUT-FOLDER\n");
        return 2;
    }
    const std::filesystem::path dist = argv[1];
    const std::filesystem::path output = argv[2];
    // An empty root: no earlier installation, Program Files is <root>/opt.
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "qbx-screenshots";
    std::filesystem::create_directories(root / "opt");
    ::setenv("QBX_ROOT", root.c_str(), 1);
    QApplication application(argc, argv);
    qbx::platform::SetProgramFolder(dist);
    for (const auto& [language, suffix] : {std::pair{"CHINESE_SIMPLIFIED", "zh"}, {"ENGLISH", "en"}}) {
        std::ofstream(dist / "Lang" / "Lang.ini") << "[Default]\nLanguage=" << language << "\n";
        qbx::localization::LoadLangStrings();
        qbx::setup::TFrm_InstMain setup(dist);
        Save(setup, output / (std::string("QBX_Setup-") + suffix + ".png"));
        qbx::setup::TFrm_UninstMain uninstaller(dist / "Program");
        Save(uninstaller, output / (std::string("Unrig-") + suffix + ".png"));
    }
    std::filesystem::remove(dist / "Lang" / "Lang.ini");
    std::filesystem::remove_all(root);
    return 0;
}
