/*
 * RunConsole holds the named mutex for the first instance; a later one only posts Activate and
 * exits with 0. The first loads strings and skin, runs the login dialog and, once logged in, shows
 * the main window, with MainWindowEndpoint reading a request whenever the endpoint's descriptor
 * turns readable. Activate brings the window forward; any other request closes it once no request
 * runs.
 */
#include "console/windows/StartUp.h"

#include "console/U_DM.h"
#include "console/windows/OffWindowThread.h"
#include "console/windows/Skin.h"
#include "console/windows/U_Login.h"
#include "console/windows/U_QBXMain.h"
#include "localization/LangStrings.h"
#include "platform/NamedMutex.h"

#include <QDialog>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>

namespace qbx::console {

MainWindowEndpoint::MainWindowEndpoint(platform::WindowEndpoint endpoint, TFrm_QBXMain& window)
    : QObject(&window),
      endpoint_(std::move(endpoint)),
      window_(window),
      notifier_(endpoint_.Fd(), QSocketNotifier::Read) {
    connect(&notifier_, &QSocketNotifier::activated, this, &MainWindowEndpoint::RequestWaiting);
}

void MainWindowEndpoint::RequestWaiting() {
    const std::optional<platform::WindowRequest> request = endpoint_.AcceptRequest();
    // No request accepted means there is nothing to do.
    if (!request) return;
    if (*request == platform::WindowRequest::Activate) {
        window_.BringToFront();
        return;
    }
    // Every request other than Activate is taken as a close.
    CloseWhenIdle();
}

// A close from the uninstaller: the open dialog first, then the window once the dialog's own
// event loop has ended; a window whose request still runs is asked again a little later.
void MainWindowEndpoint::CloseWhenIdle() {
    QWidget* dialog = QApplication::activeModalWidget();
    // While the window or its dialog has a request running, the close waits and is tried again
    // after CloseRetryMs, 100 ms.
    if (RequestRunning(window_) || (dialog != nullptr && RequestRunning(*dialog))) {
        QTimer::singleShot(CloseRetryMs, this, &MainWindowEndpoint::CloseWhenIdle);
        return;
    }
    if (auto* modal = qobject_cast<QDialog*>(dialog)) modal->reject();
    // Queued with a zero delay, the close runs only after the rejected dialog's exec loop has
    // returned.
    QTimer::singleShot(0, &window_, [window = &window_] { window->close(); });
}

int RunConsole(QApplication& application) {
    platform::Result<platform::NamedMutex> mutex = platform::NamedMutex::Create(ProgramMutexName);
    if (!mutex) {
        std::fprintf(stderr, "QBX_M: %s\n", mutex.Error().c_str());
        return 1;
    }
    if (mutex->AlreadyExisted()) {
        static_cast<void>(platform::PostWindowRequest(MainWindowClass, platform::WindowRequest::Activate));
        return 0;
    }
    application.setApplicationName("QBX_M");
    application.setApplicationDisplayName("QBX_M");
    localization::LoadLangStrings();
    ApplySkinBlue(application);
    TDM dm = TDM::DataModuleCreate();
    {
        TFrm_Login login(dm);
        login.exec();
    }
    if (!dm.LoggedIn) return 0;

    TFrm_QBXMain window(dm);
    platform::Result<platform::WindowEndpoint> endpoint = platform::WindowEndpoint::Listen(MainWindowClass);
    if (endpoint)
        new MainWindowEndpoint(std::move(*endpoint), window);
    else
        std::fprintf(stderr, "QBX_M: %s\n", endpoint.Error().c_str());
    window.show();
    const int result = application.exec();
    // A request still under way ends before the windows and the data module go.
    QThreadPool::globalInstance()->waitForDone();
    return result;
}

}  // namespace qbx::console
