/*
 * Checks the security and identity calls against what the kernel and system report on their own:
 * root versus the nobody user, privilege calls versus the effective capability mask in /proc, the
 * native architecture versus uname, filter support versus the FUSE device and mount helper, and
 * the process user name under QBX_SERVICE. Checks that change the process's own privileges or
 * identity run in a child through RunInChild, some as the nobody user, so the test process keeps
 * its capabilities.
 */
#include "platform/Security.h"

#include "platform/FileUpdate.h"
#include "platform/Identity.h"
#include "platform/ProcessStart.h"
#include "platform/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <linux/capability.h>
#include <sstream>

namespace qbx::platform {
namespace {

using test::RunInChild;

// The effective capabilities as the kernel shows them in /proc, apart from the layer's calls.
bool CapabilityEffective(int capability) {
    // A missing or unreadable status file becomes empty text, so the loop finds no line and the
    // function answers false.
    std::istringstream lines(ReadWholeFile("/proc/self/status").value_or(""));
    for (std::string line; std::getline(lines, line);) {
        // The mask is hex after the seven characters of "CapEff:", and stoull skips the tab before
        // it; for a mask of 400000 and capability 22 the shift leaves 1, so the bit is set.
        if (line.starts_with("CapEff:")) return ((std::stoull(line.substr(7), nullptr, 16) >> capability) & 1u) != 0;
    }
    return false;
}

TEST(Security, RootIsTheAdministratorAndNobodyIsNot) {
    // Later checks assume full capabilities, so a non-root run stops here rather than failing
    // confusingly.
    ASSERT_EQ(::geteuid(), 0u) << "the platform tests run as root";
    EXPECT_TRUE(IsAdministrator());
    EXPECT_EQ(RunInChild([] { return IsAdministrator() ? 1 : 0; }, test::NobodyUid), 0);
}

TEST(Security, PrivilegesFollowTheCapabilities) {
    const int result = RunInChild([] {
        // Runs in a child so that dropping the shutdown privilege leaves the parent's
        // CAP_SYS_BOOT, checked after the child ends, untouched.
        if (!EnableLoadDriverPrivilege() || !EnableShutdownPrivilege()) return 1;
        if (!SetTokenPrivilege(ShutdownPrivilege, false)) return 2;
        if (CapabilityEffective(CAP_SYS_BOOT)) return 3;
        return SetTokenPrivilege(ShutdownPrivilege, true) ? 0 : 4;
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(CapabilityEffective(CAP_SYS_BOOT));
    EXPECT_TRUE(CapabilityEffective(CAP_SYS_ADMIN));
    // An unknown privilege name is refused rather than ignored.
    EXPECT_FALSE(SetTokenPrivilege("SeDebugPrivilege", true)) << "unknown privilege";
    EXPECT_EQ(
        RunInChild([] { return EnableLoadDriverPrivilege() || EnableShutdownPrivilege() ? 1 : 0; }, test::NobodyUid),
        0);
}

TEST(Security, NativeArchFollowsTheMachine) {
    const std::string machine = RunProcess({"uname", "-m"})->output;
    const NativeArch arch = GetNativeArch();
    // uname prints its answer with a trailing newline, hence the comparisons with "\n".
    EXPECT_EQ(arch.amd64, machine == "x86_64\n");
    EXPECT_EQ(arch.is64, machine == "x86_64\n" || machine == "ia64\n");
}

TEST(Security, FilterSupportIsFuseDeviceAndMountHelper) {
    const bool device = RunProcess({"test", "-c", "/dev/fuse"})->exitCode == 0;
    const bool helper = RunProcess({"sh", "-c", "command -v fusermount3"})->exitCode == 0;
    EXPECT_EQ(FilterSupportPresent(), device && helper);
    const char* path = std::getenv("PATH");
    const std::string saved = path != nullptr ? path : "";
    ::setenv("PATH", "/nonexistent", 1);
    // With PATH pointing nowhere the mount helper can't be found, so support must be reported
    // absent even when the device exists.
    EXPECT_FALSE(FilterSupportPresent()) << "no mount helper, no filter";
    ::setenv("PATH", saved.c_str(), 1);
}

TEST(Identity, UserNameIsSystemOnlyForRootStartedAsAService) {
    ::unsetenv("QBX_SERVICE");
    EXPECT_EQ(GetProcessUserName(), "root");
    ::setenv("QBX_SERVICE", "QBX_S", 1);
    // Only root with QBX_SERVICE set is reported as SYSTEM; the nobody child below still gets its
    // own name.
    EXPECT_EQ(GetProcessUserName(), "SYSTEM");
    EXPECT_EQ(RunInChild([] { return GetProcessUserName() == "nobody" ? 0 : 1; }, test::NobodyUid), 0);
    ::unsetenv("QBX_SERVICE");
}

}  // namespace
}  // namespace qbx::platform
