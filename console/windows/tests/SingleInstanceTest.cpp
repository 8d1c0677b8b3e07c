// One console per user, with real processes: this test process plays the first console (the
// named mutex held, its main window serving the endpoint inside the event loop) and starts the
// real QBX_M as the second; and two real QBX_M while the first is still at its login.

#include "WindowTestSupport.h"

#include "console/U_DM.h"
#include "console/windows/StartUp.h"
#include "console/windows/U_QBXMain.h"
#include "platform/NamedMutex.h"
#include "service/tests/ChildProcess.h"
#include "service/tests/HttpClient.h"
#include "service/tests/TempFolder.h"

#include <QDialog>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace qbx::console::test {
namespace {

using service::test::ChildProcess;
using service::test::ChildStart;

class SingleInstanceTest : public ::testing::Test {
protected:
    // The runtime folder is made owner-only, as the XDG base directory rules require of
    // XDG_RUNTIME_DIR. The console is copied into the temporary root so it runs beside the
    // settings that UseLanguage writes.
    void SetUp() override {
        ::setenv("QBX_ROOT", root_.Path().c_str(), 1);
        ::setenv("QBX_SCM", "builtin", 1);
        std::filesystem::create_directories(programFolder_);
        std::filesystem::create_directories(runtime_);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
        std::filesystem::copy_file(QBX_M_PROGRAM, program_);
        UseLanguage(programFolder_, "ENGLISH");
    }
    void TearDown() override {
        ::unsetenv("QBX_ROOT");
        ::unsetenv("QBX_SCM");
    }

    // The real console, on the offscreen platform, its output in a file.
    std::unique_ptr<ChildProcess> StartConsole(const std::filesystem::path& output) {
        // The child gets its arguments, extra environment, /dev/null as input, and a file that
        // collects its output. The offscreen platform lets it run without a display.
        return std::make_unique<ChildProcess>(
            ChildStart{{program_.string()},
                       {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime_.string(),
                        "XDG_CONFIG_HOME=" + (root_.Path() / "config").string()},
                       "/dev/null",
                       output});
    }

    // Its exit code once it has ended, while this process's windows go on answering.
    static std::optional<int> ExitWhileServing(ChildProcess& console) {
        // The second console's request is answered by this process's event loop, so the exit is
        // polled with a zero wait between rounds of events. A blocking wait would starve the
        // endpoint until the timeout. The result is empty if the child has not ended within 20 s.
        std::optional<int> code;
        ProcessEventsUntil([&] { return (code = console.WaitExit(std::chrono::milliseconds(0))).has_value(); }, 20000);
        return code;
    }

    static std::string Read(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The first console's main window, serving its endpoint.
    struct First {
        // The mutex is created in the member initialiser, before the window exists, and is held
        // for as long as First lives. If it already existed, this process would not be the first
        // console.
        platform::Result<platform::NamedMutex> mutex = platform::NamedMutex::Create(ProgramMutexName);
        TDM dm;
        std::unique_ptr<TFrm_QBXMain> window;
    };
    std::unique_ptr<First> StartFirst() {
        auto first = std::make_unique<First>();
        EXPECT_TRUE(first->mutex);
        EXPECT_FALSE(first->mutex->AlreadyExisted());
        first->dm = TDM::DataModuleCreate(programFolder_ / "QBX.ini");
        first->dm.UseServer("127.0.0.1", service::test::FreePort());
        first->window = std::make_unique<TFrm_QBXMain>(first->dm);
        // The endpoint is bound to the window only once the window exists, since it serves
        // requests for that window.
        platform::Result<platform::WindowEndpoint> endpoint = platform::WindowEndpoint::Listen(MainWindowClass);
        EXPECT_TRUE(endpoint) << endpoint.Error();
        new MainWindowEndpoint(std::move(*endpoint), *first->window);
        first->window->show();
        EXPECT_TRUE(WaitIdle(*first->window));
        return first;
    }

    service::test::TempFolder root_;
    const std::filesystem::path programFolder_ = root_.Path() / "opt/QBX";
    const std::filesystem::path program_ = programFolder_ / "QBX_M";
    const std::filesystem::path runtime_ = root_.Path() / "runtime";
    MessageCapture messages_;
};

TEST_F(SingleInstanceTest, ASecondStartBringsTheFirstWindowToTheFrontAndEnds) {
    auto first = StartFirst();
    first->window->showMinimized();
    ASSERT_TRUE(first->window->isMinimized());

    auto second = StartConsole(root_.Path() / "second.out");
    EXPECT_EQ(ExitWhileServing(*second), 0);
    // The second console exits with 0, and the restore happens in this process only as its events
    // are processed.
    EXPECT_TRUE(ProcessEventsUntil([&] { return !first->window->isMinimized(); }, 5000));
    EXPECT_TRUE(first->window->isVisible());
}

TEST_F(SingleInstanceTest, ASecondStartBringsTheFirstOnesOpenDialogToTheFront) {
    auto first = StartFirst();
    QDialog dialog(first->window.get());
    dialog.setObjectName("Frm_ChangePW");
    // open() makes the dialog window-modal without blocking, so the test goes on while the dialog
    // is the active modal widget.
    dialog.open();
    ASSERT_EQ(QApplication::activeModalWidget(), &dialog);
    dialog.showMinimized();

    auto second = StartConsole(root_.Path() / "second.out");
    EXPECT_EQ(ExitWhileServing(*second), 0);
    EXPECT_TRUE(ProcessEventsUntil([&] { return !dialog.isMinimized() && dialog.isVisible(); }, 5000));
    EXPECT_TRUE(first->window->isVisible());
}

TEST_F(SingleInstanceTest, AStartWhileTheFirstIsAtItsLoginEndsWithoutASign) {
    auto first = StartConsole(root_.Path() / "first.out");
    // The first console here is a real child still at its login. The probe only checks that the
    // mutex exists, and its own handle goes away when the lambda returns.
    ASSERT_TRUE(ProcessEventsUntil(
        [] {
            auto probe = platform::NamedMutex::Create(ProgramMutexName);
            return probe && probe->AlreadyExisted();
        },
        20000))
        << "the first console did not start: " << Read(root_.Path() / "first.out");

    auto second = StartConsole(root_.Path() / "second.out");
    EXPECT_EQ(second->WaitExit(std::chrono::seconds(20)), 0);
    EXPECT_EQ(Read(root_.Path() / "second.out"), "") << "no sign";
    EXPECT_FALSE(first->WaitExit(std::chrono::milliseconds(0))) << "the first one goes on";
    // Only a main window listens on an endpoint, so while the first console is at its login no
    // socket file exists.
    EXPECT_FALSE(std::filesystem::exists(root_.Path() / "run/qbx/TFrm_QBXMain.sock"))
        << "a login has no window to find";
}

TEST_F(SingleInstanceTest, ACloseRequestClosesTheOpenDialogAndTheWindow) {
    auto first = StartFirst();
    QDialog dialog(first->window.get());
    dialog.open();
    ASSERT_TRUE(platform::PostWindowRequest(MainWindowClass, platform::WindowRequest::Close));
    EXPECT_TRUE(ProcessEventsUntil([&] { return !first->window->isVisible(); }, 5000));
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(SingleInstanceTest, ACloseRequestWaitsForTheRequestOfTheOpenDialog) {
    auto first = StartFirst();
    QDialog dialog(first->window.get());
    dialog.open();
    // While ControlsDisabled exists the dialog counts as running a request. The 500 ms with an
    // always-false predicate only lets events run, and the close proceeds once it is reset.
    auto waiting = std::make_unique<ControlsDisabled>(dialog);
    ASSERT_TRUE(platform::PostWindowRequest(MainWindowClass, platform::WindowRequest::Close));
    ProcessEventsUntil([] { return false; }, 500);
    EXPECT_TRUE(dialog.isVisible()) << "a dialog whose request runs is not closed under it";
    EXPECT_TRUE(first->window->isVisible());
    waiting.reset();
    EXPECT_TRUE(ProcessEventsUntil([&] { return !first->window->isVisible(); }, 5000));
    EXPECT_FALSE(dialog.isVisible());
}

}  // namespace
}  // namespace qbx::console::test
