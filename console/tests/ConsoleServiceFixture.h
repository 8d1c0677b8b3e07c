#pragma once
// The real QBX_S installed in a temporary <root> with the console beside it (sharing its
// QBX.ini and the English language files), its driver in QBXFltSim, and the service started
// and stopped through the service manager as the console does it.

#include "console/U_Func.h"
#include "console/tests/ConsoleTestSupport.h"
#include "platform/Scm.h"
#include "service/tests/ServiceProcessFixture.h"

namespace qbx::console::test {

class ConsoleService : public service::test::ServiceProcess {
protected:
    void SetUp() override
    {
        ServiceProcess::SetUp();
        service::WriteSetting(settings_, "Conn", "Tls", "0");  // the service does not speak TLS yet
        UseEnglishTexts(programDirectory_);
    }

    void TearDown() override
    {
        if (auto manager = platform::OpenServiceManager())
            static_cast<void>((*manager)->StopService(std::string(ServiceName)));
        ServiceProcess::TearDown();
    }

    // Driver, registration, and the service started through the service manager.
    void StartThroughManager()
    {
        ASSERT_NO_FATAL_FAILURE(StartDriver());
        ASSERT_NO_FATAL_FAILURE(Install());
        ASSERT_TRUE(StartLocalService());
        ASSERT_NO_FATAL_FAILURE(WaitServing());
    }

    void WaitServing()
    {
        ASSERT_TRUE(WaitFor([] { return ServiceRunning(); }));
        ASSERT_TRUE(WaitFor([&] { return service::test::Fetch(port_, "/").status == 200; }));
    }
};

}  // namespace qbx::console::test
