// The login's first contact with a service over TLS: the certificate's fingerprint is shown and
// trusted only on the administrator's word; a changed certificate is refused with its own
// message. The service is a stand-in on 127.0.0.1 that answers "OK" over TLS.

#include "WindowTestSupport.h"

#include "console/U_DM.h"
#include "console/client/ServerPins.h"
#include "console/client/tests/TestServer.h"
#include "console/windows/U_Login.h"
#include "localization/MessageKeys.h"
#include "service/tests/TempFolder.h"

#include <QLineEdit>

#include <gtest/gtest.h>

namespace qbx::console::test {
namespace {

namespace key = localization::key;

class TlsLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QBX_ROOT", folder_.Path().c_str(), 1);
        ::setenv("QBX_SCM", "builtin", 1);
        ::setenv("XDG_CONFIG_HOME", (folder_.Path() / "config").c_str(), 1);
        UseLanguage(folder_.Path(), "ENGLISH");
    }
    void TearDown() override {
        ::unsetenv("QBX_ROOT");
        ::unsetenv("QBX_SCM");
        ::unsetenv("XDG_CONFIG_HOME");
    }

    // A login to the stand-in; whether it succeeded.
    bool LogIn(const TestServer& server) {
        // Each login makes a fresh data module, so the only thing carried from one login to the
        // next is the fingerprint pinned in the user settings.
        TDM dm = TDM::DataModuleCreate(folder_.Path() / "QBX.ini");
        EXPECT_FALSE(dm.LocalService);
        TFrm_Login login(dm);
        login.findChild<QLineEdit*>("EdSev")->setText("127.0.0.1");
        login.findChild<QLineEdit*>("EdPrt")->setText(QString::number(server.Port()));
        login.findChild<QLineEdit*>("Edpw")->setText("secret");
        login.BtOkClick();
        // Posted events are sent on every round so the login's request can finish. The result is
        // whether the data module ended up logged in.
        EXPECT_TRUE(ProcessEventsUntil([&] {
            QApplication::sendPostedEvents();
            return !RequestRunning(login);
        }));
        return dm.LoggedIn;
    }

    service::test::TempFolder folder_;
    MessageCapture messages_;
    TestCertificate certificate_ = MakeCertificate();
};

TEST_F(TlsLoginTest, AnUnknownCertificateIsTrustedOnlyOnTheAdministratorsWord) {
    TestServer server(TestServer::Mode::Tls, 200, "OK", &certificate_);
    messages_.answers = {MessageAnswer::No};
    // Refusing the certificate gives two messages (the question with the fingerprint, then the
    // password error), sends no request and pins nothing.
    EXPECT_FALSE(LogIn(server));
    ASSERT_EQ(messages_.shown.size(), 2u);
    EXPECT_EQ(messages_.shown[0].kind, MessageKind::Question);
    EXPECT_TRUE(messages_.shown[0].text.startsWith(LangText(key::CertNewAsk)));
    EXPECT_TRUE(messages_.shown[0].text.contains(QString::fromStdString(certificate_.fingerprint)))
        << messages_.shown[0].text.toStdString();
    EXPECT_EQ(messages_.shown[1].text, LangText(key::PWError));
    messages_.Take();
    EXPECT_TRUE(server.RequestLines().empty()) << "nothing is sent to an untrusted service";
    EXPECT_EQ(PinnedFingerprint(UserSettingsPath(), "127.0.0.1", server.Port()), "");

    messages_.answers = {MessageAnswer::Yes};
    // Accepting pins the fingerprint and sends exactly one request line. The third login finds the
    // pin and asks nothing.
    EXPECT_TRUE(LogIn(server));
    ASSERT_EQ(messages_.shown.size(), 1u);
    EXPECT_EQ(messages_.shown[0].kind, MessageKind::Question);
    messages_.Take();
    EXPECT_EQ(PinnedFingerprint(UserSettingsPath(), "127.0.0.1", server.Port()), certificate_.fingerprint);
    EXPECT_EQ(server.RequestLines().size(), 1u);

    EXPECT_TRUE(LogIn(server)) << "a trusted service is not asked about again";
    EXPECT_TRUE(messages_.Take().empty());
}

TEST_F(TlsLoginTest, AChangedCertificateIsRefusedWithoutSendingAnything) {
    TestServer server(TestServer::Mode::Tls, 200, "OK", &certificate_);
    // The pin from an earlier certificate differs from the one the server now presents. The
    // mismatch is shown as a warning with the new fingerprint, nothing is sent, and the stored pin
    // stays as it was.
    const TestCertificate earlier = MakeCertificate();
    ASSERT_TRUE(StorePin(UserSettingsPath(), "127.0.0.1", server.Port(), earlier.fingerprint));
    EXPECT_FALSE(LogIn(server));
    ASSERT_EQ(messages_.shown.size(), 1u);
    EXPECT_EQ(messages_.shown[0].kind, MessageKind::Warning);
    EXPECT_TRUE(messages_.shown[0].text.startsWith(LangText(key::CertChgErr)));
    EXPECT_TRUE(messages_.shown[0].text.contains(QString::fromStdString(certificate_.fingerprint)));
    EXPECT_TRUE(server.RequestLines().empty());
    EXPECT_EQ(PinnedFingerprint(UserSettingsPath(), "127.0.0.1", server.Port()), earlier.fingerprint)
        << "the pin is never replaced silently";
}

}  // namespace
}  // namespace qbx::console::test
