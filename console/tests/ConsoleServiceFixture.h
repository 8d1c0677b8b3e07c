#pragma once
// The real QBX_S installed in a temporary <root> with the console beside it (sharing its
// QBX.ini and the English language files), its key material made, its driver in QBXFltSim, and
// the service started and stopped through the service manager as the console does it. The
// console's per-user settings (pinned fingerprints) live in the root too.

#include "console/U_Func.h"
#include "console/client/ServerPins.h"
#include "console/tests/ConsoleTestSupport.h"
#include "platform/Scm.h"
#include "service/tests/ServiceProcessFixture.h"

#include <cstdlib>

namespace qbx::console::test {

class ConsoleService : public service::test::ServiceProcess {
protected:
    void SetUp() override {
        ServiceProcess::SetUp();
        ::setenv("XDG_CONFIG_HOME", (root_.Path() / "config").c_str(), 1);
        UseEnglishTexts(programDirectory_);
        ASSERT_NO_FATAL_FAILURE(InitKey());
    }

    void TearDown() override {
        if (auto manager = platform::OpenServiceManager())
            static_cast<void>((*manager)->StopService(std::string(ServiceName)));
        ::unsetenv("XDG_CONFIG_HOME");
        ServiceProcess::TearDown();
    }

    // Driver, registration, and the service started through the service manager.
    void StartThroughManager() {
        ASSERT_NO_FATAL_FAILURE(StartDriver());
        ASSERT_NO_FATAL_FAILURE(Install());
        ASSERT_TRUE(StartLocalService());
        ASSERT_NO_FATAL_FAILURE(WaitServing());
    }

    void WaitServing() {
        ASSERT_TRUE(WaitFor([] { return ServiceRunning(); }));
        ASSERT_TRUE(WaitFor([&] { return service::test::Fetch(Tls(), "/").status == 200; })) << ServiceLog();
    }

    // What QBX_S --fingerprint prints: the fingerprint of the certificate the service presents.
    std::string Fingerprint() {
        std::filesystem::remove(programLog_);
        EXPECT_EQ(RunProgram({"--fingerprint"}), 0) << ProgramLog();
        std::string printed = ProgramLog();
        while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
        return printed.substr(printed.rfind('\n') + 1);
    }

    // The console's user trusts the service's certificate, as after a first contact.
    void Pin() { ASSERT_TRUE(StorePin(UserSettingsPath(), "127.0.0.1", port_, Fingerprint())); }
};

}  // namespace qbx::console::test
