// TFrm_Login against the real service: the order of its checks, what a success remembers, and
// moving the borderless window.

#include "ServiceWindowFixture.h"

#include "localization/Borderless.h"
#include "console/windows/U_Login.h"
#include "localization/MessageKeys.h"
#include "platform/Profile.h"

#include <QApplication>

namespace qbx::console::test {
namespace {

namespace key = localization::key;
using localization::Tag;

// Uses ServiceWindowTest unchanged; the tests rely on it for messages_, settings_, port_ and the
// service helpers.
class LoginTest : public ServiceWindowTest {};

struct LoginCase {
    const char* name;
    std::string server;
    std::string port;  // "<service>" for the service's port
    std::string password;
    // An empty key marks the row expected to log in.
    std::string_view messageKey;  // empty: logged in
    const char* focus;
};

TEST_F(LoginTest, EachFieldAndAnswerInTheirOrder) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    const std::string servicePort = std::to_string(port_);
    const std::string closedPort = std::to_string(service::test::FreePort());
    // Order of checks: an empty server is reported before anything else, an empty port next; an
    // empty or wrong password, a port where nothing listens and a port that is no number all give
    // PWError with focus on the password.
    const LoginCase cases[] = {
        {"empty server", "", "", "", key::ServerNull, "EdSev"},
        {"empty server before the password", "", servicePort, AdminPassword.data(), key::ServerNull, "EdSev"},
        {"empty port", "127.0.0.1", "", AdminPassword.data(), key::PortNull, "EdPrt"},
        {"empty password", "127.0.0.1", servicePort, "", key::PWError, "Edpw"},
        {"wrong password", "127.0.0.1", servicePort, "Secret", key::PWError, "Edpw"},
        {"nothing listens on the port", "127.0.0.1", closedPort, AdminPassword.data(), key::PWError, "Edpw"},
        {"port that is no number", "127.0.0.1", "77x8", AdminPassword.data(), key::PWError, "Edpw"},
        {"right password", "127.0.0.1", servicePort, AdminPassword.data(), {}, nullptr},
    };
    for (const LoginCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh data module and window, so no row sees the previous row's state.
        TDM dm = TDM::DataModuleCreate();
        TFrm_Login login(dm);
        login.show();
        Find<QLineEdit>(login, "EdSev").setText(QString::fromStdString(row.server));
        Find<QLineEdit>(login, "EdPrt").setText(QString::fromStdString(row.port));
        Find<QLineEdit>(login, "Edpw").setText(QString::fromStdString(row.password));
        login.BtOkClick();
        ASSERT_TRUE(WaitIdle(login));
        if (row.messageKey.empty()) {
            EXPECT_TRUE(messages_.Take().empty());
            EXPECT_TRUE(dm.LoggedIn);
            EXPECT_EQ(login.result(), QDialog::Accepted);
            EXPECT_EQ(dm.BaseUrl, "http://127.0.0.1:" + servicePort + "/");
            continue;
        }
        // Every failure is one Warning captioned idinfo and owned by the login window.
        ASSERT_EQ(messages_.shown.size(), 1u);
        EXPECT_EQ(messages_.shown[0].kind, MessageKind::Warning);
        EXPECT_EQ(messages_.shown[0].caption.toStdString(), Text(key::idinfo));
        EXPECT_EQ(messages_.shown[0].owner, &login);
        EXPECT_EQ(messages_.Take()[0].toStdString(), Text(row.messageKey));
        EXPECT_FALSE(dm.LoggedIn);
        EXPECT_TRUE(login.isVisible()) << "the window stays open";
        EXPECT_EQ(login.focusWidget(), &Find(login, row.focus));
        EXPECT_EQ(TextOf(login, "Edpw"), row.password) << "the fields keep their contents";
    }
}

TEST_F(LoginTest, OnTheServerTheFieldsShowTheLocalServiceAndASuccessRemembersThemAsTyped) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    {
        // The window lives only in this block, so the settings are read after it is gone.
        TDM dm = TDM::DataModuleCreate();
        TFrm_Login login(dm);
        EXPECT_EQ(TextOf(login, "EdSev"), "127.0.0.1");
        EXPECT_EQ(TextOf(login, "EdPrt"), std::to_string(port_));
        // "localhost" is typed over the prefilled address, and it is stored as typed, without
        // being turned into an address.
        Find<QLineEdit>(login, "EdSev").setText("localhost");
        Find<QLineEdit>(login, "EdPrt").setText(QString::number(port_));
        Find<QLineEdit>(login, "Edpw").setText(QString::fromUtf8(AdminPassword.data()));
        login.BtOkClick();
        ASSERT_TRUE(WaitIdle(login));
        ASSERT_TRUE(dm.LoggedIn);
    }
    EXPECT_EQ(platform::ReadProfileString(settings_, "Conn", "Server", ""), "localhost");
    EXPECT_EQ(platform::ReadProfileString(settings_, "Conn", "Port", ""), std::to_string(port_));
    TDM next = TDM::DataModuleCreate();
    TFrm_Login again(next);
    // The next login window prefills the server from the settings file.
    EXPECT_EQ(TextOf(again, "EdSev"), "localhost");
}

TEST_F(LoginTest, AFailedLoginLeavesTheStoredServerAndPort) {
    ASSERT_NO_FATAL_FAILURE(StartThroughManager());
    service::WriteSetting(settings_, "Conn", "Server", "127.0.0.1");
    TDM dm = TDM::DataModuleCreate();
    TFrm_Login login(dm);
    // The failed attempt uses a different server, and the stored one stays in the settings file.
    Find<QLineEdit>(login, "EdSev").setText("elsewhere.invalid");
    Find<QLineEdit>(login, "Edpw").setText("wrong");
    login.BtOkClick();
    ASSERT_TRUE(WaitIdle(login));
    EXPECT_EQ(messages_.Take(), std::vector<QString>{LangText(key::PWError)});
    EXPECT_EQ(platform::ReadProfileString(settings_, "Conn", "Server", ""), "127.0.0.1");
}

TEST_F(LoginTest, WithoutTheServiceOnThisMachineTheServerFieldIsEmptyAndThePortTheDefault) {
    // Without the settings file the server is left empty and the port falls back to 7778.
    std::filesystem::remove(settings_);
    TDM dm = TDM::DataModuleCreate();
    TFrm_Login login(dm);
    EXPECT_EQ(TextOf(login, "EdSev"), "");
    EXPECT_EQ(TextOf(login, "EdPrt"), "7778");
}

TEST_F(LoginTest, TheServiceInstalledHereButStoppedChecksTheSettingsFile) {
    // The service is installed but not started, so the password is checked against the settings
    // file: the wrong one is refused and the admin one logs in.
    ASSERT_NO_FATAL_FAILURE(InstallOnce());
    TDM dm = TDM::DataModuleCreate();
    TFrm_Login login(dm);
    Find<QLineEdit>(login, "Edpw").setText("wrong");
    login.BtOkClick();
    ASSERT_TRUE(WaitIdle(login));
    EXPECT_EQ(messages_.Take(), std::vector<QString>{LangText(key::PWError)});
    Find<QLineEdit>(login, "Edpw").setText(QString::fromUtf8(AdminPassword.data()));
    login.BtOkClick();
    ASSERT_TRUE(WaitIdle(login));
    EXPECT_TRUE(dm.LoggedIn);
}

TEST_F(LoginTest, ThePasswordShowsHashesAndTheTabOrderStartsWithIt) {
    TDM dm = TDM::DataModuleCreate();
    TFrm_Login login(dm);
    login.show();
    auto& password = Find<QLineEdit>(login, "Edpw");
    password.setText("abc");
    // Each typed character shows as '#'.
    EXPECT_EQ(password.displayText(), "###");
    EXPECT_EQ(login.size(), QSize(370, 229));
    // Tab order starts at the password field and ends with the server and port fields.
    const char* order[] = {"Edpw", "BtClose", "BtOk", "EdSev", "EdPrt"};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        EXPECT_EQ(NextTabStop(Find(login, order[i])), &Find(login, order[i + 1])) << order[i];
}

TEST_F(LoginTest, BtCloseEndsTheLoginWithoutLoggingIn) {
    TDM dm = TDM::DataModuleCreate();
    TFrm_Login login(dm);
    login.show();
    // BtClose rejects the dialog and leaves dm logged out.
    Find<QAbstractButton>(login, "BtClose").click();
    EXPECT_EQ(login.result(), QDialog::Rejected);
    EXPECT_FALSE(login.isVisible());
    EXPECT_FALSE(dm.LoggedIn);
}

TEST_F(LoginTest, DraggingTheBackgroundMovesTheWindowButAPressAtTheCornerDoesNot) {
    TDM dm = TDM::DataModuleCreate();
    TFrm_Login login(dm);
    login.move(100, 100);
    login.show();
    QWidget& image = Find(login, "ImgBack");

    // A press stores x * 10000 + y in the image's tag; at (0, 0) that is 0, the same as no press,
    // so the following move does nothing.
    login.ImgBackMouseDown(QPoint(0, 0));
    EXPECT_EQ(Tag(image), 0);
    login.ImgBackMouseMove(QPoint(40, 30));
    EXPECT_EQ(login.pos(), QPoint(100, 100)) << "a press at (0, 0) starts no move";
    login.ImgBackMouseUp(QPoint(40, 30));

    // (12, 7) stores 120007; the move to (32, 37) shifts the window by (20, 30), from (100, 100)
    // to (120, 130).
    login.ImgBackMouseDown(QPoint(12, 7));
    EXPECT_EQ(Tag(image), 12 * 10000 + 7);
    login.ImgBackMouseMove(QPoint(32, 37));
    EXPECT_EQ(login.pos(), QPoint(120, 130));
    // Release resets the tag to 0, so later moves leave the window where it is and no override
    // cursor is left behind.
    login.ImgBackMouseUp(QPoint(32, 37));
    EXPECT_EQ(Tag(image), 0);
    login.ImgBackMouseMove(QPoint(60, 60));
    EXPECT_EQ(login.pos(), QPoint(120, 130)) << "no move after the release";
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

}  // namespace
}  // namespace qbx::console::test
