#pragma once
// The console's windows against the real QBX_S with its driver in QBXFltSim, in a temporary
// <root>: the service installed in <root>/opt/QBX beside the console's settings (QBX.ini shared,
// as on the server), English texts, message boxes captured.

#include "WindowTestSupport.h"

#include "console/U_DM.h"
#include "console/U_Func.h"
#include "platform/Scm.h"
#include "service/tests/ServiceProcessFixture.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace qbx::console::test {

using service::test::AdminPassword;

class ServiceWindowTest : public service::test::ServiceProcess {
protected:
    void SetUp() override {
        ServiceProcess::SetUp();
        // Plain HTTP on 127.0.0.1, as an administrator may set it: the windows' handling of first
        // contact and of a changed certificate is tested against a TLS server of its own.
        service::WriteSetting(settings_, "Conn", "Tls", "0");
        ::setenv("XDG_CONFIG_HOME", (root_.Path() / "config").c_str(), 1);
        UseLanguage(programDirectory_, "ENGLISH");
        ASSERT_NO_FATAL_FAILURE(InitKey());
    }

    void TearDown() override {
        if (started_)
            if (auto manager = platform::OpenServiceManager())
                static_cast<void>((*manager)->StopService(std::string(ServiceName)));
        ::unsetenv("XDG_CONFIG_HOME");
        ServiceProcess::TearDown();
    }

    // Driver, registration, and the service started through the service manager, as on the
    // protected server.
    void StartThroughManager() {
        if (!driver_) {
            ASSERT_NO_FATAL_FAILURE(StartDriver());
        }
        ASSERT_NO_FATAL_FAILURE(InstallOnce());
        ASSERT_TRUE(StartLocalService());
        started_ = true;
        ASSERT_TRUE(WaitFor([] { return ServiceRunning(); }));
        ASSERT_TRUE(WaitFor([&] { return service::test::Fetch(port_, "/").status == 200; }));
    }

    void InstallOnce() {
        if (!installed_) {
            ASSERT_NO_FATAL_FAILURE(Install());
        }
        installed_ = true;
    }

    void StopThroughManager() {
        auto manager = platform::OpenServiceManager();
        ASSERT_TRUE(manager);
        ASSERT_TRUE((*manager)->StopService(std::string(ServiceName)));
        ASSERT_TRUE(WaitFor([] { return !ServiceRunning(); }));
        started_ = false;
    }

    // The data module as the start-up creates it, logged in as the login window does.
    TDM LoggedIn() {
        TDM dm = TDM::DataModuleCreate();
        dm.UseServer(dm.ServerHost, dm.ServerPort);
        EXPECT_TRUE(CheckPassword(dm, AdminPassword));
        dm.LoggedIn = true;
        return dm;
    }

    template <class Control = QWidget>
    static Control& Find(QWidget& window, const char* name) {
        auto* control = window.findChild<Control*>(name);
        if (control == nullptr) throw std::runtime_error(std::string("no control ") + name);
        return *control;
    }

    static std::string TextOf(QWidget& window, const char* name) {
        if (auto* label = window.findChild<QLabel*>(name)) return label->text().toStdString();
        if (auto* edit = window.findChild<QLineEdit*>(name)) return edit->text().toStdString();
        return Find<QAbstractButton>(window, name).text().toStdString();
    }

    static bool Enabled(QWidget& window, const char* name) { return Find(window, name).isEnabled(); }

    bool started_ = false;
    bool installed_ = false;
    MessageCapture messages_;
};

}  // namespace qbx::console::test
