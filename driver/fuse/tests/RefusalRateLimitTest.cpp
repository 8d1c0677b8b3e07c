// The rate limit of refusal records, on a clock the test moves.

#include "driver/fuse/RefusalRateLimit.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qbx::fuse {
namespace {

using namespace std::chrono_literals;
using Clock = RefusalRateLimit::Clock;

const Clock::time_point T0{std::chrono::hours(100)};

struct Refusal {
    pid_t process;
    const char* file;
    Clock::duration at;  // after T0
    bool recorded;
};

void PrintTo(const Refusal& r, std::ostream* out) {
    *out << r.process << " " << r.file << " at +" << std::chrono::duration_cast<std::chrono::seconds>(r.at).count()
         << "s";
}

TEST(RefusalRateLimit, OneRecordPerProcessAndFileAMinuteCountedFromTheLastRecord) {
    const Refusal refusals[] = {
        {10, "/data/a.mdf", 0s, true},    {10, "/data/a.mdf", 1s, false},
        {11, "/data/a.mdf", 1s, true},                                     // another process
        {10, "/data/b.mdf", 2s, true},                                     // another file
        {10, "/data/a.mdf", 59s, false},  {10, "/data/a.mdf", 60s, true},  // a minute after the record
        {10, "/data/a.mdf", 119s, false},  // the refusals in between did not move the window
        {10, "/data/a.mdf", 120s, true},  {11, "/data/a.mdf", 60s, false},  // its own minute has not passed
    };
    RefusalRateLimit limit;
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(::testing::PrintToString(r));
        EXPECT_EQ(limit.Admit(r.process, r.file, T0 + r.at), r.recorded);
    }
}

TEST(RefusalRateLimit, AtItsBoundItForgetsPassedWindowsFirstThenTheOldestPair) {
    RefusalRateLimit limit(60s, 2);
    ASSERT_TRUE(limit.Admit(1, "a", T0));
    ASSERT_TRUE(limit.Admit(2, "b", T0 + 30s));
    // a's window has passed and makes the room: b is still remembered.
    EXPECT_TRUE(limit.Admit(3, "c", T0 + 61s));
    EXPECT_FALSE(limit.Admit(2, "b", T0 + 62s));
    // No window has passed now: the oldest pair (b) goes for d, and is recorded again (c goes
    // for it); d is remembered.
    EXPECT_TRUE(limit.Admit(4, "d", T0 + 63s));
    EXPECT_TRUE(limit.Admit(2, "b", T0 + 64s));
    EXPECT_FALSE(limit.Admit(4, "d", T0 + 65s));
}

TEST(RefusalRateLimit, ServingThreadsRefusingOneProcessTheSameFileAtOnceGetOneRecord) {
    RefusalRateLimit limit;
    std::atomic<int> recorded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&limit, &recorded] {
            for (int i = 0; i < 200; ++i)
                recorded += limit.Admit(7, "/data/a.mdf", T0 + std::chrono::milliseconds(i)) ? 1 : 0;
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(recorded.load(), 1);
}

}  // namespace
}  // namespace qbx::fuse
