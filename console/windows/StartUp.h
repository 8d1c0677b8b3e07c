#pragma once
// The console's start-up: one running instance per user (the named mutex "QBX_M"), the data
// module, the login, then the main window, which answers the window endpoint "TFrm_QBXMain" from
// inside the event loop. A second start asks the first one's window to come to the front and
// ends; while the first is still at its login there is no window to ask, and it ends silently.

#include <QApplication>
#include <QObject>
#include <QSocketNotifier>

#include "platform/WindowEndpoint.h"

#include <memory>
#include <string_view>

namespace qbx::console {

class TFrm_QBXMain;

inline constexpr std::string_view ProgramMutexName = "QBX_M";
inline constexpr std::string_view MainWindowClass = "TFrm_QBXMain";

// Serves the main window's endpoint: "activate" brings the window (or its open dialog) to the
// front, "close" closes its dialog and then the window.
class MainWindowEndpoint : public QObject {
public:
    MainWindowEndpoint(platform::WindowEndpoint endpoint, TFrm_QBXMain& window);

private:
    static constexpr int CloseRetryMs = 100;

    void RequestWaiting();
    void CloseWhenIdle();

    platform::WindowEndpoint endpoint_;
    TFrm_QBXMain& window_;
    QSocketNotifier notifier_;
};

// Runs the console to its end; the process's exit code.
int RunConsole(QApplication& application);

}  // namespace qbx::console
