// Screenshots of every console window in Chinese and in English, as a real X server shows them:
//   xvfb-run -a -s "-screen 0 1024x768x24" qbx_console_screens <folder>
// writes <folder>/<window>-<language>.png. A stand-in for the service answers "OK" to everything,
// so the main window shows protection on; the operations window lists a plain, an enciphered and
// an unrecognised file.

#include "WindowTestSupport.h"

#include "console/client/tests/TestServer.h"

#include "console/U_DM.h"
#include "console/windows/Skin.h"
#include "console/windows/U_ChangePW.h"
#include "console/windows/U_DBOper.h"
#include "console/windows/U_Login.h"
#include "console/windows/U_QBXMain.h"
#include "driver/cipher/DataCipher.h"

#include <QLineEdit>
#include <QScreen>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>

namespace qbx::console::test {
namespace {

// The same key enciphers the sample log file and is passed to the operations window.
constexpr std::string_view ScreenKey = "screenshots-key!";

bool Save(QWidget& window, const std::filesystem::path& file) {
    window.show();
    window.raise();
    window.activateWindow();
    // The condition never holds, so this always runs the full 600 ms and its false result is
    // ignored; the pause lets the window be mapped and painted before the grab.
    ProcessEventsUntil([] { return false; }, 600);
    // The pixels are read from the screen where the window sits, so they show only what has been
    // drawn there.
    const QPixmap shot = window.screen()->grabWindow(window.winId());
    return shot.save(QString::fromStdString(file.string()), "PNG");
}

// The file is 16384 bytes: start at offset 0, zeros up to byte 16, then byte i is the low eight
// bits of i * 7 (byte 40: 280 becomes 24), so a start longer than 16 bytes keeps only its first
// 16.
void WriteSample(const std::filesystem::path& file, std::string_view start, bool encipher) {
    std::string bytes(16384, '\0');
    bytes.replace(0, start.size(), start);
    for (std::size_t i = 16; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    if (encipher) {
        FileKeyCipher key(ScreenKey);
        // Only the first 8192 bytes are enciphered in place; the second half stays as written.
        key.Cipher().EncryptBuffer(reinterpret_cast<std::uint8_t*>(bytes.data()), 8192);
    }
    std::ofstream(file, std::ios::binary) << bytes;
}

int Run(const std::filesystem::path& out, const std::filesystem::path& folder) {
    std::filesystem::create_directories(out);
    const std::filesystem::path data = folder / "var/opt/mssql/data";
    std::filesystem::create_directories(data);
    // The length is given because the bytes contain zeros, where a constructor from a plain C
    // string would stop.
    const std::string page("\x01\x0F\x00\x00\x08\x01\x00\x00", 8);
    WriteSample(data / "Sales.mdf", page, false);
    WriteSample(data / "Sales_log.ldf", std::string("\x01\x0F\x00\x00\x08\x02\x00\x00", 8), true);
    WriteSample(data / "readme.txt", "Plain text, no database file.", false);

    ApplySkinBlue(*qApp);
    TestServer service(TestServer::Mode::Plain, 200, "OK");
    bool saved = true;
    for (const std::string language : {"CHINESE_SIMPLIFIED", "ENGLISH"}) {
        UseLanguage(folder, language);
        TDM dm = TDM::DataModuleCreate(folder / "QBX.ini");
        dm.ServerHost = "192.168.1.20";
        {
            TFrm_Login login(dm);
            login.findChild<QLineEdit*>("Edpw")->setText("secret");
            // Save runs first so that every window is captured even after an earlier save failed;
            // saved only collects failures.
            saved = Save(login, out / ("Login-" + language + ".png")) && saved;
        }
        // Set before the main window is built from dm, so its request goes to the local service
        // without TLS.
        dm.Endpoint.tls = false;
        dm.UseServer("127.0.0.1", service.Port());
        TFrm_QBXMain main(dm);
        // Waits until the window's request has been answered, so the shot shows the reply.
        WaitIdle(main);
        saved = Save(main, out / ("QBXMain-" + language + ".png")) && saved;
        {
            TFrm_DBOper oper(ScreenKey, &main);
            oper.AddFiles({QString::fromStdString((data / "Sales.mdf").string()),
                           QString::fromStdString((data / "Sales_log.ldf").string()),
                           QString::fromStdString((data / "readme.txt").string())});
            WaitIdle(oper);
            auto* list = oper.findChild<QTreeWidget*>("LVfn");
            // Selects the first file added, Sales.mdf, so the shot shows a selected row.
            list->setCurrentItem(list->topLevelItem(0));
            saved = Save(oper, out / ("DBOper-" + language + ".png")) && saved;
        }
        {
            TFrm_ChangePW change(dm, &main);
            change.findChild<QLineEdit*>("EdoPW")->setText("old secret");
            change.findChild<QLineEdit*>("EdnPW")->setText("new secret");
            saved = Save(change, out / ("ChangePW-" + language + ".png")) && saved;
        }
    }
    return saved ? 0 : 1;
}

}  // namespace
}  // namespace qbx::console::test

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qbx_console_screens <folder>\n");
        return 2;
    }
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/qbx-screens.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    ::setenv("QBX_ROOT", pattern, 1);
    ::setenv("QBX_SCM", "builtin", 1);
    ::setenv("XDG_CONFIG_HOME", pattern, 1);
    QApplication application(argc, argv);
    const int result = qbx::console::test::Run(argv[1], pattern);
    std::error_code ignored;
    // The error code keeps a failed removal from throwing, so Run's result is returned regardless.
    std::filesystem::remove_all(pattern, ignored);
    return result;
}
