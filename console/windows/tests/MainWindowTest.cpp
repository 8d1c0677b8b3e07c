// TFrm_QBXMain against the real service: the state read at creation, the three rows of the
// protection switch, export, the emergency disable, and the key for file operations.

#include "ServiceWindowFixture.h"

#include "localization/Borderless.h"
#include "console/windows/U_QBXMain.h"
#include "localization/MessageKeys.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>

namespace qbx::console::test {
namespace {

namespace key = localization::key;
using localization::Tag;

// The fixture adds window helpers to the real-service fixture. Shown uses EXPECT rather than
// ASSERT because gtest's fatal assertions only work in functions returning void.
class MainWindowTest : public ServiceWindowTest {
protected:
    // The window as the start-up shows it, once its state has been read.
    std::unique_ptr<TFrm_QBXMain> Shown(TDM& dm) {
        auto window = std::make_unique<TFrm_QBXMain>(dm);
        window->show();
        EXPECT_TRUE(WaitIdle(*window));
        return window;
    }

    // Clicks and waits for the answer.
    static void Press(TFrm_QBXMain& window, void (TFrm_QBXMain::*handler)()) {
        (window.*handler)();
        // Press calls the handler directly instead of clicking, then waits until the window is
        // idle. It returns void so the ASSERT can abort; callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to end the test as well.
        ASSERT_TRUE(WaitIdle(window));
    }

    // State of the switch: BtSev's caption, the status, whether BtOut and BtLock are enabled.
    struct Seen {
        // All four parts of the switch's state are compared at once through the defaulted ==, so a
        // failure shows the whole state.
        std::string sev, status;
        bool out, lock;
        bool operator==(const Seen&) const = default;
    };
    static Seen State(TFrm_QBXMain& window) {
        return Seen{TextOf(window, "BtSev"), TextOf(window, "LbSevStatus"), Enabled(window, "BtOut"),
                    Enabled(window, "BtLock")};
    }
    // On(false) is for a service started without a command, where BtOut and BtLock stay disabled.
    static Seen On(bool buttons = true) { return Seen{Text(key::StopSvc), Text(key::HasRun), buttons, buttons}; }
    static Seen Off() { return Seen{Text(key::RunSvc), Text(key::NotRun), false, false}; }

    // Closes the modal dialog that opens next; DialogClosed() says which one it was.
    void CloseNextDialog() {
        // A modal dialog blocks inside the handler until it is closed, so a timer polls every 10
        // ms for the active modal dialog. It records the dialog's name, rejects it and then stops.
        // The name is cleared first so a name from an earlier call is not read, and replacing
        // closer_ destroys any earlier timer.
        dialogName_.clear();
        closer_ = std::make_unique<QTimer>();
        closer_->setInterval(10);
        QObject::connect(closer_.get(), &QTimer::timeout, [this] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                dialogName_ = dialog->objectName();
                dialog->reject();
                closer_->stop();
            }
        });
        closer_->start();
    }
    QString DialogClosed() const { return dialogName_; }

    QString dialogName_;
    std::unique_ptr<QTimer> closer_;
};

TEST_F(MainWindowTest, ProtectionFoundOnAtCreation) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    TDM dm = LoggedIn();
    auto window = Shown(dm);
    EXPECT_EQ(State(*window), On());
    EXPECT_EQ(window->size(), QSize(475, 331));
    for (const char* name : {"BtSev", "BtOper", "LbPW", "BtExit"}) EXPECT_TRUE(Enabled(*window, name)) << name;
    EXPECT_TRUE(messages_.Take().empty());
}

TEST_F(MainWindowTest, TheSwitchByCommandOffThenOnAndItsFailures) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    TDM dm = LoggedIn();
    auto window = Shown(dm);
    // The driver's log lines are counted before the presses, so the test checks what each press
    // adds rather than what the start-up wrote.
    const std::size_t unplugged = DriverLines("KeyUnplugged!");
    const std::size_t plugged = DriverLines("KeyPlugged!");

    // With protection on, BtSev shows StopSvc, so the first press turns protection off and unplugs
    // the key. The second press plugs it again.
    ASSERT_NO_FATAL_FAILURE(Press(*window, &TFrm_QBXMain::BtSevClick));
    EXPECT_EQ(State(*window), Off());
    EXPECT_EQ(DriverLines("KeyUnplugged!"), unplugged + 1);

    ASSERT_NO_FATAL_FAILURE(Press(*window, &TFrm_QBXMain::BtSevClick));
    EXPECT_EQ(State(*window), On());
    EXPECT_EQ(DriverLines("KeyPlugged!"), plugged + 1);
    EXPECT_TRUE(messages_.Take().empty());

    // The service gone: each row's failure, and the window as it was.
    ASSERT_NO_FATAL_FAILURE(StopThroughManager());
    dm.LocalService = false;  // as seen from another machine: the switch goes by command
    ASSERT_NO_FATAL_FAILURE(Press(*window, &TFrm_QBXMain::BtSevClick));
    // The stop fails while BtSev still shows StopSvc. The window keeps its On state, and the
    // failure message is the only thing shown.
    EXPECT_EQ(messages_.Take(), std::vector<QString>{LangText(key::StopSvcFal)});
    EXPECT_EQ(State(*window), On());
    // The caption is set by hand so that the next press takes the run branch without a working
    // service.
    window->findChild<QPushButton*>("BtSev")->setText(LangText(key::RunSvc));
    ASSERT_NO_FATAL_FAILURE(Press(*window, &TFrm_QBXMain::BtSevClick));
    // The kind is read before Take, because Take empties the record.
    EXPECT_EQ(messages_.shown.at(0).kind, MessageKind::Warning);
    EXPECT_EQ(messages_.Take(), std::vector<QString>{LangText(key::RunRSvcFal)});
}

TEST_F(MainWindowTest, OnTheServerWithTheServiceStoppedTheSwitchStartsItWithoutACommand) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    TDM dm = LoggedIn();
    // The service is stopped after login, so the window reads it as off at creation, and the press
    // starts it through the service manager.
    ASSERT_NO_FATAL_FAILURE(StopThroughManager());
    auto window = Shown(dm);
    EXPECT_EQ(State(*window), Off());

    const std::size_t plugged = DriverLines("KeyPlugged!");
    ASSERT_NO_FATAL_FAILURE(Press(*window, &TFrm_QBXMain::BtSevClick));
    // Set because the press started the service, so TearDown stops it again.
    started_ = true;
    EXPECT_TRUE(messages_.Take().empty());
    EXPECT_EQ(State(*window), On(false)) << "BtOut and BtLock keep their state";
    ASSERT_TRUE(WaitFor([] { return ServiceRunning(); }));
    // The service plugs the key as it starts; the console sent no cSetKeyPlug.
    ASSERT_TRUE(WaitFor([&] { return DriverLines("KeyPlugged!") == plugged + 1; }));
}

TEST_F(MainWindowTest, StartingTheLocalServiceCanFail) {
    ASSERT_NO_FATAL_FAILURE(InstallOnce());
    TDM dm = TDM::DataModuleCreate();
    // The installed program is removed, so the service manager has nothing to start.
    std::filesystem::remove(program_);  // nothing left to start
    auto window = Shown(dm);
    ASSERT_NO_FATAL_FAILURE(Press(*window, &TFrm_QBXMain::BtSevClick));
    const std::vector<QString> shown = messages_.Take();
    if (shown.empty()) GTEST_SKIP() << "this service manager accepts a start of a missing program";
    EXPECT_EQ(shown, std::vector<QString>{LangText(key::RunLSvcFal)});
    EXPECT_EQ(State(*window), Off());
}

TEST_F(MainWindowTest, ExportAllowedThenForbiddenAndItsFailures) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    TDM dm = LoggedIn();
    auto window = Shown(dm);
    // Each press toggles the export switch and writes exactly one driver line. Each failure below
    // names the branch that the caption chose.
    EXPECT_EQ(TextOf(*window, "BtOut"), Text(key::LetExport)) << "every start shows export forbidden";

    ASSERT_NO_FATAL_FAILURE(Press(*window, &TFrm_QBXMain::BtOutClick));
    EXPECT_EQ(TextOf(*window, "BtOut"), Text(key::KitExport));
    EXPECT_EQ(DriverLines("CanOutSet!"), 1u);
    ASSERT_NO_FATAL_FAILURE(Press(*window, &TFrm_QBXMain::BtOutClick));
    EXPECT_EQ(TextOf(*window, "BtOut"), Text(key::LetExport));
    EXPECT_EQ(DriverLines("CanOutClr!"), 1u);
    EXPECT_TRUE(messages_.Take().empty());

    ASSERT_NO_FATAL_FAILURE(StopThroughManager());
    ASSERT_NO_FATAL_FAILURE(Press(*window, &TFrm_QBXMain::BtOutClick));
    EXPECT_EQ(messages_.Take(), std::vector<QString>{LangText(key::LetExportFal)});
    EXPECT_EQ(TextOf(*window, "BtOut"), Text(key::LetExport));
    // The caption is set by hand to reach the other branch while the service is stopped.
    window->findChild<QPushButton*>("BtOut")->setText(LangText(key::KitExport));
    ASSERT_NO_FATAL_FAILURE(Press(*window, &TFrm_QBXMain::BtOutClick));
    EXPECT_EQ(messages_.Take(), std::vector<QString>{LangText(key::KitExportFal)});
}

TEST_F(MainWindowTest, EmergencyDisableAnsweredNoSendsNothingAndYesLocksTheService) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    TDM dm = LoggedIn();
    auto window = Shown(dm);
    const std::size_t unplugged = DriverLines("KeyUnplugged!");

    // Answers are used in order, one per question. No shows only the question, while Yes also
    // shows the success message.
    messages_.answers = {MessageAnswer::No};
    ASSERT_NO_FATAL_FAILURE(Press(*window, &TFrm_QBXMain::BtLockClick));
    ASSERT_EQ(messages_.shown.size(), 1u);
    EXPECT_EQ(messages_.shown[0].kind, MessageKind::Question);
    EXPECT_EQ(messages_.Take(), std::vector<QString>{LangText(key::DisableQBX)});
    EXPECT_EQ(DriverLines("KeyUnplugged!"), unplugged) << "No sends nothing";
    EXPECT_EQ(State(*window), On());

    messages_.answers = {MessageAnswer::Yes};
    ASSERT_NO_FATAL_FAILURE(Press(*window, &TFrm_QBXMain::BtLockClick));
    ASSERT_EQ(messages_.shown.size(), 2u);
    EXPECT_EQ(messages_.shown[1].kind, MessageKind::Information);
    EXPECT_EQ(messages_.Take(), (std::vector<QString>{LangText(key::DisableQBX), LangText(key::DisableSuc)}));
    EXPECT_EQ(DriverLines("KeyUnplugged!"), unplugged + 1);
    EXPECT_EQ(TextOf(*window, "LbSevStatus"), Text(key::NotRun));
    // Only the switch's three buttons are disabled. Operations, the password link and exit stay
    // usable.
    for (const char* name : {"BtSev", "BtOut", "BtLock"}) EXPECT_FALSE(Enabled(*window, name)) << name;
    for (const char* name : {"BtOper", "LbPW", "BtExit"}) EXPECT_TRUE(Enabled(*window, name)) << name;
}

TEST_F(MainWindowTest, EmergencyDisableFailure) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    TDM dm = LoggedIn();
    auto window = Shown(dm);
    // With a wrong password the service refuses the lock, and the window keeps its state.
    dm.Password = secret::Secret("not the password");
    ASSERT_NO_FATAL_FAILURE(Press(*window, &TFrm_QBXMain::BtLockClick));
    EXPECT_EQ(messages_.Take(), (std::vector<QString>{LangText(key::DisableQBX), LangText(key::DisableFal)}));
    EXPECT_EQ(State(*window), On());
}

TEST_F(MainWindowTest, TheKeyForFileOperationsIsFetchedOnce) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    TDM dm = LoggedIn();
    auto window = Shown(dm);
    // The first press fetches the key into dm.FileKey. The second press, after the service has
    // stopped, still opens the window with no message, because the key is already held.
    CloseNextDialog();
    ASSERT_NO_FATAL_FAILURE(Press(*window, &TFrm_QBXMain::BtOperClick));
    EXPECT_EQ(DialogClosed(), "Frm_DBOper");
    EXPECT_EQ(dm.FileKey.View(), StoredDataKey());

    // Without the service the window still opens: the key is not asked for again.
    ASSERT_NO_FATAL_FAILURE(StopThroughManager());
    CloseNextDialog();
    ASSERT_NO_FATAL_FAILURE(Press(*window, &TFrm_QBXMain::BtOperClick));
    EXPECT_EQ(DialogClosed(), "Frm_DBOper");
    EXPECT_TRUE(messages_.Take().empty());
}

TEST_F(MainWindowTest, NoKeyNoOperationsWindow) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    TDM dm = LoggedIn();
    auto window = Shown(dm);
    // The refused request leaves FileKey empty, and the failure is the only message shown.
    dm.Password = secret::Secret("not the password");  // the service answers NO, which is no key
    ASSERT_NO_FATAL_FAILURE(Press(*window, &TFrm_QBXMain::BtOperClick));
    EXPECT_EQ(messages_.Take(), std::vector<QString>{LangText(key::GetSevDataFal)});
    EXPECT_TRUE(dm.FileKey.Empty());
}

TEST_F(MainWindowTest, UnreachableAtCreationShowsProtectionOff) {
    // Nothing answers on the free port, so the window starts silently with protection off.
    TDM dm = TDM::DataModuleCreate();
    dm.UseServer("127.0.0.1", service::test::FreePort());
    auto window = Shown(dm);
    EXPECT_EQ(State(*window), Off());
    EXPECT_TRUE(messages_.Take().empty());
}

TEST_F(MainWindowTest, ThePasswordLinkOpensThePasswordWindow) {
    TDM dm = TDM::DataModuleCreate();
    dm.UseServer("127.0.0.1", service::test::FreePort());
    auto window = Shown(dm);
    CloseNextDialog();
    window->LbPWClick();
    EXPECT_EQ(DialogClosed(), "Frm_ChangePW");
}

TEST_F(MainWindowTest, DraggingTheTitleMovesTheWindowOnlyInItsNormalState) {
    TDM dm = TDM::DataModuleCreate();
    dm.UseServer("127.0.0.1", service::test::FreePort());
    auto window = Shown(dm);
    window->move(50, 60);
    // Mouse-down stores the origin as x*10000+y, here 200*10000+20 = 2000020. The move by (+10,-5)
    // takes the window from (50,60) to (60,55), and mouse-up sets the tag back to 0.
    window->ImgTitleMouseDown(QPoint(200, 20));
    EXPECT_EQ(Tag(*window), 200 * 10000 + 20) << "the form's tag holds the origin";
    window->ImgTitleMouseMove(QPoint(210, 15));
    EXPECT_EQ(window->pos(), QPoint(60, 55));
    window->ImgTitleMouseUp(QPoint(210, 15));
    EXPECT_EQ(Tag(*window), 0);

    // A press at (0,0) encodes to 0, the same as no drag, so the move leaves the window where it
    // was.
    window->ImgTitleMouseDown(QPoint(0, 0));
    window->ImgTitleMouseMove(QPoint(30, 30));
    EXPECT_EQ(window->pos(), QPoint(60, 55));
    window->ImgTitleMouseUp(QPoint(30, 30));

    window->setWindowState(Qt::WindowMaximized);
    // While the window is maximised, mouse-down stores no origin, so the tag stays 0.
    window->ImgTitleMouseDown(QPoint(100, 10));
    EXPECT_EQ(Tag(*window), 0) << "no drag unless the window is in its normal state";
    window->ImgTitleMouseUp(QPoint(100, 10));
}

}  // namespace
}  // namespace qbx::console::test
