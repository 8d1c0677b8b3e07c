// Password checks per client address: the wait before each failed check, on the test's clock.

#include "CommandFixture.h"

#include "service/PasswordThrottle.h"

#include <gmock/gmock.h>

namespace qbx::service::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// One request of the table below; the expected waits assume the steps run in order, since each
// failure adds to its address's count.
struct ThrottleStep {
    const char* command;  // a wrong password through this command
    std::string client;
    milliseconds advance;  // the clock moves this much before the request
    milliseconds wait;     // the wait the service makes before its "NO"
};

// Five failures a minute are free; then 1, 2, 4, 8 and at most 10 seconds; another address is
// not slowed; a minute without failures forgives.
const ThrottleStep Steps[] = {
    {"aFlag=CheckUserPW\r\nPassword=%s\r\n", "192.0.2.1", milliseconds(0), milliseconds(0)},
    {"aFlag=CanOutSet\r\nAuth=%s\r\n", "192.0.2.1", milliseconds(100), milliseconds(0)},
    {"aFlag=CheckUserPW\r\nPassword=%s\r\n", "192.0.2.1", milliseconds(100), milliseconds(0)},
    {"aFlag=GetQBXKey\r\nAuth=%s\r\n", "192.0.2.1", milliseconds(100), milliseconds(0)},
    {"aFlag=CheckUserPW\r\nPassword=%s\r\n", "192.0.2.1", milliseconds(100), milliseconds(0)},
    {"aFlag=CheckUserPW\r\nPassword=%s\r\n", "192.0.2.1", milliseconds(100), milliseconds(1000)},
    {"aFlag=SetUserPW\r\nAuth=%s\r\nPassword=x\r\n", "192.0.2.1", milliseconds(100), milliseconds(2000)},
    {"aFlag=CheckUserPW\r\nPassword=%s\r\n", "198.51.100.7", milliseconds(100), milliseconds(0)},
    {"aFlag=CheckUserPW\r\nPassword=%s\r\n", "192.0.2.1", milliseconds(100), milliseconds(4000)},
    {"aFlag=CheckUserPW\r\nPassword=%s\r\n", "192.0.2.1", milliseconds(100), milliseconds(8000)},
    {"aFlag=LockProc\r\nAuth=%s\r\n", "192.0.2.1", milliseconds(100), milliseconds(10000)},
    {"aFlag=CheckUserPW\r\nPassword=%s\r\n", "192.0.2.1", milliseconds(100), milliseconds(10000)},
    {"aFlag=CheckUserPW\r\nPassword=%s\r\n", "192.0.2.1", seconds(59), milliseconds(10000)},
    {"aFlag=CheckUserPW\r\nPassword=%s\r\n", "192.0.2.1", seconds(61), milliseconds(0)},
};

// Puts the password where %s stands. Each command in Steps holds one %s; without it, find would
// give npos and replace would throw.
std::string WithPassword(std::string text, std::string_view password) {
    return text.replace(text.find("%s"), 2, password);
}

TEST_F(CommandFixture, FailedChecksWaitLongerPerAddressAndAreJournaledWithoutThePassword) {
    std::printf("%-40s %-14s %10s\n", "command", "client", "wait-ms");
    for (const ThrottleStep& step : Steps) {
        {
            // The fixture's clock and wait record are guarded by recordMutex_, so both are changed
            // while holding it.
            std::lock_guard lock(recordMutex_);
            now_ += step.advance;
            waits_.clear();
        }
        const std::string text = WithPassword(step.command, "guess-4711");
        EXPECT_EQ(Get(text, step.client), (HttpReply{200, "NO"})) << text;
        std::lock_guard lock(recordMutex_);
        // Only the first wait recorded for the request is compared; no recorded wait counts as 0.
        const milliseconds waited = waits_.empty() ? milliseconds(0) : waits_.front();
        // Offset 6 skips aFlag=, and the text up to the first CR is the command name.
        std::printf("%-40.40s %-14s %10lld\n", text.substr(6, text.find('\r') - 6).c_str(), step.client.c_str(),
                    static_cast<long long>(waited.count()));
        // &step - Steps is the index of the failing step.
        EXPECT_EQ(waited, step.wait) << "step " << (&step - Steps);
    }
    // Every request failed its check, so the port received nothing.
    EXPECT_TRUE(port_.Messages().empty()) << "no guarded command was carried out";
    const std::vector<std::string> journal = Journal();
    // Each wrong password is journaled exactly once and in order, so journal indexes match step
    // indexes.
    ASSERT_EQ(journal.size(), std::size(Steps));
    EXPECT_EQ(journal[0], "QBX_EVENT=auth-refused client=192.0.2.1 command=CheckUserPW wrong password");
    EXPECT_EQ(journal[1], "QBX_EVENT=auth-refused client=192.0.2.1 command=CanOutSet wrong password");
    EXPECT_EQ(journal[5],
              "QBX_EVENT=auth-refused client=192.0.2.1 command=CheckUserPW wrong password (answered after 1000 ms)");
    EXPECT_EQ(journal[7], "QBX_EVENT=auth-refused client=198.51.100.7 command=CheckUserPW wrong password");
    for (const std::string& line : journal) EXPECT_THAT(line, Not(HasSubstr("guess")));
}

TEST_F(CommandFixture, ASuccessForgivesTheAddressAndAcceptedPasswordsAreJournaled) {
    // Seven failures; by the table, the next check waits 4000 ms.
    for (int i = 0; i < 7; ++i) Get("aFlag=CheckUserPW\r\nPassword=wrong\r\n", "192.0.2.9");
    waits_.clear();
    EXPECT_EQ(Get("aFlag=CanOutSet\r\nAuth=secret\r\n", "192.0.2.9"), (HttpReply{200, "OK"}));
    EXPECT_EQ(waits_, std::vector<milliseconds>{milliseconds(4000)})
        << "a throttled address waits before a success too";
    waits_.clear();
    // The success forgave the address, so a new failure waits nothing.
    EXPECT_EQ(Get("aFlag=CheckUserPW\r\nPassword=wrong\r\n", "192.0.2.9"), (HttpReply{200, "NO"}));
    EXPECT_TRUE(waits_.empty());
    EXPECT_EQ(Get("aFlag=GetQBXKey\r\nAuth=secret\r\n", "192.0.2.9").body, TestDataKey);
    EXPECT_EQ(Get("aFlag=CheckUserPW\r\nPassword=secret\r\n", "192.0.2.9").body, "OK");
    const std::vector<std::string> journal = Journal();
    EXPECT_THAT(journal,
                ::testing::Contains(
                    "QBX_EVENT=export-allowed client=192.0.2.9 command=CanOutSet password accepted, answered OK"));
    EXPECT_THAT(
        journal,
        ::testing::Contains(
            "QBX_EVENT=key-handed-out client=192.0.2.9 command=GetQBXKey password accepted, the data key handed out"));
    EXPECT_THAT(journal, ::testing::Contains("QBX_EVENT=login client=192.0.2.9 command=CheckUserPW password accepted"));
    for (const std::string& line : journal)
        EXPECT_THAT(line, AllOf(Not(HasSubstr("secret")), Not(HasSubstr(TestDataKey))));
}

TEST_F(CommandFixture, AMissingOrEmptyPasswordIsNoGuessAndIsNeitherCountedNorJournaled) {
    // Requests with no Auth or Password, or with it empty, answer NO with no wait, no journal line
    // and no throttle entry, however often they repeat.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Get("aFlag=CanOutSet\r\n", "192.0.2.5"), (HttpReply{200, "NO"}));
        EXPECT_EQ(Get("aFlag=CanOutSet\r\nAuth=\r\n", "192.0.2.5"), (HttpReply{200, "NO"}));
        EXPECT_EQ(Get("aFlag=CheckUserPW\r\n", "192.0.2.5"), (HttpReply{200, "NO"}));
    }
    EXPECT_TRUE(waits_.empty());
    EXPECT_TRUE(Journal().empty());
    EXPECT_EQ(throttle_.Addresses(), 0u);
}

TEST(PasswordThrottle, TheTableIsBoundedAndGivesUpTheOldestAddressFirst) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    // The clock is injected as a lambda over now, and the table has room for three addresses.
    PasswordThrottle throttle([&] { return now; }, 3);
    // Six failures each, one second apart: a is the oldest, and all three are throttled.
    for (const char* address : {"a", "b", "c"}) {
        for (int i = 0; i < 6; ++i) throttle.Failed(address);
        now += seconds(1);
    }
    EXPECT_EQ(throttle.Addresses(), 3u);
    throttle.Failed("d");
    EXPECT_EQ(throttle.Addresses(), 3u);
    // d made room by dropping a, whose count is gone, so a waits nothing.
    EXPECT_EQ(throttle.Delay("a"), milliseconds(0)) << "the oldest address gave way";
    // b kept its six failures, so its seventh would wait 2000 ms.
    EXPECT_EQ(throttle.Delay("b"), milliseconds(2000));
    now += seconds(61);
    // After 61 s, b, c and d are stale; adding e drops all of them rather than only the oldest,
    // leaving one entry.
    throttle.Failed("e");
    EXPECT_EQ(throttle.Addresses(), 1u) << "stale addresses are dropped first";
}

}  // namespace
}  // namespace qbx::service::test
