// TFrm_ChangePW against the real service and against the settings file while the local service
// is stopped: its checks in their order, the new refusal of an empty new password, and "show".

#include "ServiceWindowFixture.h"

#include "console/windows/U_ChangePW.h"
#include "localization/MessageKeys.h"

#include <QApplication>
#include <QCheckBox>

namespace qbx::console::test {
namespace {

namespace key = localization::key;

// Adds one helper to ServiceWindowTest; the tests below rely on that fixture for messages_, the
// service start-up helpers, LoggedIn, AdminPassword and CheckPassword.
class ChangePWTest : public ServiceWindowTest {
protected:
    // Types both fields, presses the confirm button and gives the one message shown.
    static QString Change(TFrm_ChangePW& window, MessageCapture& messages, const std::string& oldPassword,
                          const std::string& newPassword) {
        Find<QLineEdit>(window, "EdoPW").setText(QString::fromStdString(oldPassword));
        Find<QLineEdit>(window, "EdnPW").setText(QString::fromStdString(newPassword));
        // cxButton1Click is the confirm handler; the messages are read only after WaitIdle reports
        // the window done with the click.
        window.cxButton1Click();
        EXPECT_TRUE(WaitIdle(window));
        // Take empties the capture, so each call sees only the messages of its own click; with
        // none shown it returns an empty string, so the caller's comparison fails instead of
        // reading an absent element.
        const std::vector<QString> shown = messages.Take();
        EXPECT_EQ(shown.size(), 1u);
        return shown.empty() ? QString() : shown.front();
    }
};

// All steps share one window and one running service, so each step sees what the previous one
// left: the fifth step sets the password to "SECRET", and that is why the sixth step's old
// password is refused.
TEST_F(ChangePWTest, TheChecksInTheirOrderThenTheChange) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    TDM dm = LoggedIn();
    TFrm_ChangePW window(dm, nullptr);
    window.show();
    const std::string secret(AdminPassword);
    // Both-empty reports EqualPWErr rather than NewPWNull, so the equality check comes first;
    // focus names the field expected to hold focus after the message.
    const struct {
        const char* name;
        std::string oldPassword, newPassword;
        std::string_view messageKey;
        const char* focus;  // null: unchanged
    } steps[] = {
        {"both empty", "", "", key::EqualPWErr, "EdnPW"},
        {"the same twice", secret, secret, key::EqualPWErr, "EdnPW"},
        {"empty new password", secret, "", key::NewPWNull, "EdnPW"},
        {"wrong old password", "wrong", "n3w", key::OldPWErr, "EdoPW"},
        {"differs in case only", secret, "SECRET", key::SetNewPWSuc, nullptr},
        {"the old one no longer", secret, "other", key::OldPWErr, "EdoPW"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(Change(window, messages_, step.oldPassword, step.newPassword), LangText(step.messageKey));
        if (step.focus) {
            EXPECT_EQ(window.focusWidget(), &Find(window, step.focus));
        }
        // The window stays open after every step, success included, and the old-password field is
        // not cleared.
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(TextOf(window, "EdoPW"), step.oldPassword) << "the fields keep their contents";
    }
    // A second data module, pointed at its own ServerHost and ServerPort, checks the stored
    // password apart from the session dm holds.
    TDM fresh = TDM::DataModuleCreate();
    fresh.UseServer(fresh.ServerHost, fresh.ServerPort);
    // A password differing only in case was accepted as new, so the comparison is case-sensitive;
    // the secret it replaced is refused afterwards.
    EXPECT_TRUE(CheckPassword(fresh, "SECRET")) << "the service took the new password";
    EXPECT_FALSE(CheckPassword(fresh, secret));
}

TEST_F(ChangePWTest, MessageKindsAndAnUnreachableService) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    TDM dm = LoggedIn();
    TFrm_ChangePW window(dm, nullptr);
    window.show();
    Find<QLineEdit>(window, "EdoPW").setText("secret");
    Find<QLineEdit>(window, "EdnPW").setText("new one");
    window.cxButton1Click();
    ASSERT_TRUE(WaitIdle(window));
    ASSERT_EQ(messages_.shown.size(), 1u);
    // A success is shown once, as an Information message owned by the change window.
    EXPECT_EQ(messages_.shown[0].kind, MessageKind::Information);
    EXPECT_EQ(messages_.shown[0].owner, &window);
    messages_.Take();

    // With LocalService off and dm pointed at a port where nothing listens, the change reports
    // OldPWErr, the same message as a wrong old password.
    dm.LocalService = false;
    dm.UseServer("127.0.0.1", service::test::FreePort());
    EXPECT_EQ(Change(window, messages_, "new one", "newer"), LangText(key::OldPWErr));
    // Change already took the single message, so nothing further was shown.
    EXPECT_EQ(messages_.shown.size(), 0u);
}

// StartDriver and InstallOnce leave the service installed but not running; the change is reported
// as a success, and only the later start through the manager shows the service reading the new
// password.
TEST_F(ChangePWTest, WithTheLocalServiceStoppedTheChangeGoesToTheSettingsFileAndTheServiceTakesIt) {
    ASSERT_NO_FATAL_FAILURE(StartDriver());
    ASSERT_NO_FATAL_FAILURE(InstallOnce());
    TDM dm = LoggedIn();
    TFrm_ChangePW window(dm, nullptr);
    EXPECT_EQ(Change(window, messages_, std::string(AdminPassword), "changed here"), LangText(key::SetNewPWSuc));
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    TDM fresh = TDM::DataModuleCreate();
    fresh.UseServer(fresh.ServerHost, fresh.ServerPort);
    EXPECT_TRUE(CheckPassword(fresh, "changed here"));
}

// Needs no service; the fields mask each character with '#', so "ab" shows as "##".
TEST_F(ChangePWTest, ShowDisplaysBothPasswordsAndHidesThemAgain) {
    TDM dm = TDM::DataModuleCreate();
    TFrm_ChangePW window(dm, nullptr);
    window.show();
    auto& oldField = Find<QLineEdit>(window, "EdoPW");
    auto& newField = Find<QLineEdit>(window, "EdnPW");
    oldField.setText("ab");
    newField.setText("cde");
    EXPECT_EQ(oldField.displayText(), "##");
    EXPECT_EQ(newField.displayText(), "###");
    // One click on CBShow unmasks both fields at once; a second click masks them again.
    Find<QCheckBox>(window, "CBShow").click();
    EXPECT_EQ(oldField.displayText(), "ab");
    EXPECT_EQ(newField.displayText(), "cde");
    Find<QCheckBox>(window, "CBShow").click();
    EXPECT_EQ(oldField.displayText(), "##");
    EXPECT_EQ(newField.displayText(), "###");

    // The fixed size and the tab chain from the two fields through both buttons to the check box;
    // NextTabStop follows the focus chain from one widget to the next.
    EXPECT_EQ(window.size(), QSize(226, 155));
    const char* order[] = {"EdoPW", "EdnPW", "BtnOK", "cxButton1", "CBShow"};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        EXPECT_EQ(NextTabStop(Find(window, order[i])), &Find(window, order[i + 1])) << order[i];
    Find<QPushButton>(window, "BtnOK").click();
    EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace qbx::console::test
