// The console's view of the local service under systemd, through a stand-in systemctl on PATH
// that answers from a state file and records how it was called: an ordinary user learns whether
// the service runs, and a start is only asked for, never waited on.

#include "console/U_Func.h"
#include "platform/ScmSystemd.h"
#include "platform/tests/ScopedEnvironment.h"
#include "platform/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qbx::console {
namespace {

using platform::test::NobodyUid;
using platform::test::RunInChild;

// Writes a shell script named systemctl into the temporary root and puts that first on PATH: it
// appends its arguments to the calls file, answers loaded to a LoadState query and the state
// file's text to an ActiveState query, matching on its second argument. QBX_SCM selects the
// systemd manager.
class SystemdServiceControl : public platform::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        // The root ends up 0755: others keep read and execute, so a child running as nobody can
        // reach the script and files, while only the owner may write there.
        std::filesystem::permissions(Root(), std::filesystem::perms::all & ~std::filesystem::perms::others_write &
                                                 ~std::filesystem::perms::group_write);
        std::ofstream(Root() / "systemctl") << "#!/bin/sh\n"
                                               "echo \"$*\" >>\""
                                            << Calls().string()
                                            << "\"\n"
                                               "case \"$2\" in\n"
                                               "--property=LoadState) echo loaded ;;\n"
                                               "--property=ActiveState) cat \""
                                            << State().string()
                                            << "\" ;;\n"
                                               "esac\n";
        std::filesystem::permissions(Root() / "systemctl",
                                     std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
        // The calls file is created empty and made readable and writable by everyone, so a child
        // running as nobody can append its call.
        std::ofstream(Calls()).flush();
        std::filesystem::permissions(Calls(), std::filesystem::perms::all & ~std::filesystem::perms::owner_exec &
                                                  ~std::filesystem::perms::group_exec &
                                                  ~std::filesystem::perms::others_exec);
        // The root comes before the system directories, so this systemctl is found first.
        environment_.Set("PATH", (Root().string() + ":/usr/bin:/bin").c_str());
        environment_.Set("QBX_SCM", "systemd");
    }

    std::filesystem::path State() const { return Root() / "state"; }
    std::filesystem::path Calls() const { return Root() / "calls"; }
    void SetState(const char* state) const { std::ofstream(State()) << state << "\n"; }
    std::string CallsMade() const {
        std::ostringstream text;
        text << std::ifstream(Calls()).rdbuf();
        return text.str();
    }

private:
    platform::test::ScopedEnvironment environment_;
};

struct StateCase {
    const char* activeState;
    bool running;
};

// Only the running state counts; starting and stopping services are not running ones.
TEST_F(SystemdServiceControl, AnOrdinaryUserLearnsWhetherTheServiceRuns) {
    // Each state is tried in a child as the nobody user, whose exit code 1 or 0 carries
    // ServiceRunning's answer; only active and reloading count as running.
    for (const StateCase& c :
         {StateCase{"active", true}, StateCase{"reloading", true}, StateCase{"activating", false},
          StateCase{"deactivating", false}, StateCase{"inactive", false}, StateCase{"failed", false}}) {
        SetState(c.activeState);
        EXPECT_EQ(RunInChild([] { return ServiceRunning() ? 1 : 0; }, NobodyUid), c.running ? 1 : 0) << c.activeState;
    }
}

TEST_F(SystemdServiceControl, StartingOnlyAsksForTheStart) {
    platform::ServiceConfig config;
    config.command = {"/opt/QBX/QBX_S"};
    ASSERT_TRUE(platform::SystemdServiceManager().CreateService(std::string(ServiceName), config));
    SetState("inactive");
    ASSERT_TRUE(StartLocalService());
    // --no-block makes systemctl queue the start without waiting for it to finish.
    EXPECT_NE(CallsMade().find("start --no-block qbx_s.service"), std::string::npos) << CallsMade();

    SetState("active");
    const std::string before = CallsMade();
    ASSERT_TRUE(StartLocalService());
    // Searching only past the earlier calls shows that no start was asked for once the state reads
    // active.
    EXPECT_EQ(CallsMade().find("start", before.size()), std::string::npos) << "a running service is left alone";
}

}  // namespace
}  // namespace qbx::console
