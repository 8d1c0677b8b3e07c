/*
 * Runs ParseDaemonOptions on a table of command lines that must be accepted or refused. It then
 * checks that values land in the right fields, that named service accounts replace the default,
 * and how the ring thread count is chosen.
 */
#include "driver/fuse/DaemonOptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace qbx::fuse {
namespace {

struct CommandLine {
    const char* name;
    std::vector<const char*> arguments;
    bool usable;
};

void PrintTo(const CommandLine& line, std::ostream* out) { *out << line.name; }

// A line is usable only with at least one folder. Counts must be whole numbers above zero, the
// timeout must not be negative, and every option must be known and given its value.
const CommandLine CommandLines[] = {
    {"one_folder", {"--attach", "/a"}, true},
    {"everything",
     {"--attach", "/a", "--attach", "/b", "--direct-io", "--threads", "4", "--stop-timeout", "0", "--splice-read",
      "--splice-write", "--clone-fd", "--no-passthrough"},
     true},
    {"no_folder", {"--direct-io"}, false},
    {"attach_without_folder", {"--attach"}, false},
    {"zero_threads", {"--attach", "/a", "--threads", "0"}, false},
    {"threads_not_a_number", {"--attach", "/a", "--threads", "4x"}, false},
    {"negative_timeout", {"--attach", "/a", "--stop-timeout", "-1"}, false},
    {"unknown", {"--attach", "/a", "--auto-unmount"}, false},
    {"user_without_name", {"--attach", "/a", "--sqlserver-user"}, false},
    {"zero_ring_threads", {"--attach", "/a", "--ring-threads", "0"}, false},
    {"ring_threads_without_count", {"--attach", "/a", "--ring-threads"}, false},
};

class DaemonOptionsTest : public ::testing::TestWithParam<CommandLine> {};

TEST_P(DaemonOptionsTest, AcceptsOnlyCompleteCommandLines) {
    DaemonOptions options;
    std::string error;
    EXPECT_EQ(ParseDaemonOptions(GetParam().arguments, options, error), GetParam().usable) << error;
    // Success and an empty error message go together: a refused line must say why.
    EXPECT_EQ(error.empty(), GetParam().usable);
}

INSTANTIATE_TEST_SUITE_P(Lines, DaemonOptionsTest, ::testing::ValuesIn(CommandLines),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(DaemonOptions, EveryOptionLandsWhereItBelongs) {
    DaemonOptions options;
    std::string error;
    const std::vector<const char*> arguments{"--attach",  "/a", "--attach",       "/b", "--direct-io",
                                             "--threads", "4",  "--stop-timeout", "7",  "--splice-write"};
    ASSERT_TRUE(ParseDaemonOptions(arguments, options, error));
    EXPECT_EQ(options.folders, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_TRUE(options.engine.directIo);
    EXPECT_EQ(options.engine.maxThreads, 4u);
    // --stop-timeout is in seconds, so 7 becomes a grace of seven seconds.
    EXPECT_EQ(options.stopGrace, std::chrono::seconds(7));
    EXPECT_TRUE(options.engine.spliceWrite);
    EXPECT_FALSE(options.engine.spliceRead);
    EXPECT_EQ(options.sqlServerUsers, (std::vector<std::string>{"mssql"})) << "the service account by default";
}

TEST(DaemonOptions, TrustedServiceAccountsAreThoseNamedAndRootOnlyWhenNamed) {
    DaemonOptions options;
    std::string error;
    const std::vector<const char*> arguments{"--attach", "/a", "--sqlserver-user", "svc", "--sqlserver-user", "root"};
    ASSERT_TRUE(ParseDaemonOptions(arguments, options, error));
    // Naming accounts drops the default mssql, and root counts only because it is named.
    EXPECT_EQ(options.sqlServerUsers, (std::vector<std::string>{"svc", "root"}));
}

TEST(DaemonOptions, RingThreadsAreGivenDerivedFromTheWorkersOrNone) {
    struct Case {
        std::vector<const char*> arguments;
        unsigned ringThreads;
    };
    // hardware_concurrency may return 0, hence the floor of one.
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    // An explicit count wins. Without one, the count is the workers divided by the CPUs, at least
    // 1, so 64 workers on 8 CPUs give 8. --no-ring gives 0 even after an explicit count.
    const Case cases[] = {
        {{"--attach", "/a", "--ring-threads", "3"}, 3},
        {{"--attach", "/a", "--threads", "64"}, std::max(1u, 64 / cpus)},
        {{"--attach", "/a", "--threads", "1"}, 1},
        {{"--attach", "/a", "--ring-threads", "3", "--no-ring"}, 0},
    };
    for (const Case& one : cases) {
        DaemonOptions options;
        std::string error;
        ASSERT_TRUE(ParseDaemonOptions(one.arguments, options, error)) << error;
        // arguments[2] is the third argument, which tells the cases apart in a failure.
        EXPECT_EQ(options.engine.ringThreads, one.ringThreads) << one.arguments[2];
    }
}

}  // namespace
}  // namespace qbx::fuse
