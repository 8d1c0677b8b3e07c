// The name tests of the access policy, and the host's hook for who counts as the database server.

#include "PolicyFixture.h"
#include "driver/core/AccessPolicy.h"

namespace qbx::core::testing {
namespace {

// Each parameter pairs a path with whether IsExplorerSkipName should skip it.
class ExplorerSkipTest : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(ExplorerSkipTest, FollowsTheFourTestsInOrder) {
    // Empty configuration: backslash separator and only the built-in name lists.
    const AccessPolicy policy({});
    const auto [path, skipped] = GetParam();
    EXPECT_EQ(policy.IsExplorerSkipName(path), skipped) << path;
}

INSTANTIATE_TEST_SUITE_P(Paths, ExplorerSkipTest,
                         ::testing::Values(std::pair{"C:\\x\\Lang\\background.jpg", true},
                                           std::pair{"C:\\x\\lang\\background.jpg", false},
                                           std::pair{"C:\\Lang\\background.jpg.mdf", true},
                                           std::pair{"\\\\srv\\PIPE", true}, std::pair{"C:\\a\\srvsvc", true},
                                           std::pair{"C:\\a\\~df394b.tmp", true}, std::pair{"srvsvc", false},
                                           std::pair{"C:\\PIPE\\a.mdf", false}, std::pair{"C:\\a\\link.lnk", true},
                                           std::pair{"C:\\a\\LINK.LNK", true}, std::pair{"C:\\a\\font.fon", true},
                                           std::pair{"C:\\a\\x.pf", true}, std::pair{"C:\\a.lnk\\db.mdf", false},
                                           std::pair{"C:\\a\\db.mdf:stream", true}, std::pair{"C:\\a\\db.MDF", false},
                                           std::pair{"C:\\a\\noext", false}, std::pair{"", false}));

TEST(AccessPolicyTest, SystemProcessesAreTheListedNamesAndTheDeviceDisplayFamily) {
    // The listed names match in any case; the DeviceDisplay family matches by prefix in any case.
    for (const char* name :
         {"smss.exe", "ALU.EXE", "msascui.exe", "conhost.exe", "DeviceDisplay", "devicedisplayobj", "wsqmcons.exe"})
        EXPECT_TRUE(AccessPolicy::IsSystemProcess(name)) << name;
    // Matches are whole names: a trailing space, a missing extension or a truncated prefix all
    // fail, and the database server is not a system process.
    for (const char* name : {"services.exe", "DeviceDispla", "smss", "smss.exe ", "sqlservr.exe", ""})
        EXPECT_FALSE(AccessPolicy::IsSystemProcess(name)) << name;
}

TEST(AccessPolicyTest, NamesIgnoreAsciiCaseOnly) {
    const AccessPolicy policy({});
    EXPECT_TRUE(policy.IsSqlServer("SQLServr.EXE"));
    EXPECT_FALSE(policy.IsSqlServer("sqlservr"));
    EXPECT_TRUE(policy.IsExportTool("dtswizard.exe"));
    // Bytes outside ASCII are compared as they stand, so these two names differ.
    EXPECT_FALSE(NamesEqual("\xC4.exe", "\xE4.exe"));
    // The master check needs a separator before the name and the .mdb extension; a bare name or
    // .mdf does not count.
    EXPECT_TRUE(policy.IsMasterDatabase("C:\\data\\MASTER.mdb"));
    EXPECT_FALSE(policy.IsMasterDatabase("master.mdb"));
    EXPECT_FALSE(policy.IsMasterDatabase("C:\\data\\master.mdf"));
    // The log-file check looks only at the final component's extension, in any case.
    EXPECT_TRUE(AccessPolicy::IsLogFile("C:\\data\\x.Ldf"));
    EXPECT_FALSE(AccessPolicy::IsLogFile("C:\\data.ldf\\x"));
}

TEST(AccessPolicyTest, AHostWithAnotherSeparatorAndMoreNames) {
    PolicyConfiguration configuration;
    // With a slash separator, the master and skip tests follow it, and backslash paths stop
    // matching; the added names extend the built-in lists.
    configuration.PathSeparator = '/';
    configuration.SqlServerNames.push_back("sqlservr");
    configuration.ExportToolNames.push_back("bcp");
    const AccessPolicy policy(std::move(configuration));
    EXPECT_TRUE(policy.IsSqlServer("sqlservr"));
    EXPECT_TRUE(policy.IsExportTool("bcp"));
    EXPECT_TRUE(policy.IsMasterDatabase("/var/opt/data/master.mdb"));
    EXPECT_TRUE(policy.IsExplorerSkipName("/x/Lang/background.jpg"));
    EXPECT_TRUE(policy.IsExplorerSkipName("/run/PIPE"));
    EXPECT_FALSE(policy.IsExplorerSkipName("C:\\x\\Lang\\background.jpg"));
}

// A driver whose host trusts only some processes of the database server's name.
class TrustedSqlServerTest : public PolicyFixture {
protected:
    flt::NTSTATUS LoadWith(PolicyConfiguration configuration) {
        // Drops the fixture's driver first, so that DriverEntry builds a new one with this
        // configuration.
        driver.reset();
        // The load runs bound to the simulated system thread for as long as bound lives.
        auto bound = sim.Bind(sim.SystemThread());
        const flt::NTSTATUS status = Driver::DriverEntry(sim, driver, std::move(configuration));
        // The key is sent only after a successful load, so that headers can be deciphered.
        if (flt::NT_SUCCESS(status)) Send(wire::ControlOperation::KeyPlugged, 16, TestKey);
        return status;
    }
};

TEST_F(TrustedSqlServerTest, AnUntrustedProcessOfTheNameIsAnOrdinaryProcess) {
    // Two processes carry server names: one the built-in name, the other the name added below.
    sim::SimThread& impostor = sim.AddThread(sim.AddProcess("sqlservr.exe"));
    sim::SimThread& linuxServer = sim.AddThread(sim.AddProcess("sqlservr"));
    flt::Process* trusted = &sqlserver.Owner;
    flt::Process* trustedLinux = &linuxServer.Owner;
    PolicyConfiguration configuration;
    configuration.SqlServerNames.push_back("sqlservr");
    // Trust is decided per process object, not by name: the fixture's sqlserver and linuxServer
    // pass, and impostor fails.
    configuration.TrustedSqlServer = [&](flt::Process& process) {
        return &process == trusted || &process == trustedLinux;
    };
    ASSERT_EQ(LoadWith(std::move(configuration)), flt::STATUS_SUCCESS);

    const auto plain = PlainFile(8192);
    sim.PutFile(volume, "\\data\\a.mdf", plain);
    // An untrusted process with the server's name is denied, and the file stays plain on disk.
    EXPECT_EQ(Open(impostor, "\\data\\a.mdf").Status, flt::STATUS_ACCESS_DENIED);
    EXPECT_EQ(Disk("\\data\\a.mdf"), plain);
    sim::SimHandle handle = OpenOk(linuxServer, "\\data\\a.mdf");
    // The trusted server's open enciphers the header in place.
    EXPECT_EQ(Disk("\\data\\a.mdf"), Protected(plain));
    // Its non-cached reads of the header come back deciphered.
    EXPECT_EQ(Read(linuxServer, handle, 0, 8192, NonCached()), plain);
    sim::SimHandle theirs = OpenOk(impostor, "\\data\\a.mdf");
    // Once the file is protected, the impostor may open it but reads only the stored, enciphered
    // bytes.
    EXPECT_EQ(Read(impostor, theirs, 0, 8192, NonCached()), Protected(plain));
}

}  // namespace
}  // namespace qbx::core::testing
