// Time-of-day calls run from a kernel context with the user-address limit lifted, and the
// tick and time-record conversions.
#include <gtest/gtest.h>

#include "core/tests/identity_fixture.h"
#include "core/process/time_calls.h"
#include "core/process/time_convert.h"
#include "irq_time/time/clock_source.h"
#include "irq_time/time/timekeeping.h"
#include "vfs/objects/superblock.h"

namespace kern {
namespace {

// Checks the conversions on fixed numbers, then the calls against a clock that each test starts at
// 1,000,000 seconds. Conversions to ticks round up, so 11 ms takes 2 ticks of 10 ms, and very
// large values clamp: 0xffffffff ms gives 0x3ffffffe, not its quotient of 429,496,730. The call
// tests set the clock through one call and read it back through another. They compare whole
// seconds exactly, so the clock must not gain a second while a test runs.
TEST(TimeConversions, TicksAndRecords) {
    const u32 ms[][2] = {{1, 1}, {10, 1}, {11, 2}, {0, 0}, {0xffffffffu, 0x3ffffffe}};
    for (auto& r : ms) EXPECT_EQ(ms_to_ticks(r[0]), r[1]) << r[0];
    EXPECT_EQ(us_to_ticks(10001), 2u);
    EXPECT_EQ(us_to_ticks(0xffffb1e1u), 0x3ffffffeu);
    time_spec big{0xa3d70a, 0};
    EXPECT_EQ(timespec_to_ticks(&big), 0x3fffffe8u);
    time_spec small{1, 1};
    EXPECT_EQ(timespec_to_ticks(&small), 101u);
    time_val tv{2, 10001};
    EXPECT_EQ(timeval_to_ticks(&tv), 202u);
    time_spec m = nanoseconds_to_timespec(-1);
    EXPECT_EQ(m.seconds, -1);
    EXPECT_EQ(m.nanoseconds, 999999999);
    time_spec t = ticks_to_timespec(150);
    EXPECT_EQ(t.seconds, 1);
    EXPECT_EQ(t.nanoseconds, 500'000'000);
    time_spec sat = timespec_add_saturating({0x7fffff00, 900'000'000}, {0x100, 200'000'000});
    EXPECT_EQ(sat.seconds, 0x7fffffff);
    time_spec n = timespec_normalize(5, -1);
    EXPECT_EQ(n.seconds, 4);
    EXPECT_EQ(n.nanoseconds, 999999999);
    time_spec g = timespec_round_down_to({3, 123'456'789}, 100'000'000);
    EXPECT_EQ(g.nanoseconds, 100'000'000);
    EXPECT_EQ(timespec_round_down_to({3, 123}, 1000).nanoseconds, 123);
}

// Starts the clock at a known second for each test and puts it back to zero afterwards, so that a
// time set by one test does not reach the next.
class TimeCalls : public identity_test {
protected:
    void SetUp() override {
        identity_test::SetUp();
        time_keeping_start(&tick_clock_source, {1'000'000, 0});
    }
    void TearDown() override {
        time_keeping_start(&tick_clock_source, {0, 0});
        identity_test::TearDown();
    }
};

TEST_F(TimeCalls, FileSystemTimeIsCutToTheSuperBlocksGranularity) {
    time_spec set{1'000'000, 123'456'789};
    ASSERT_EQ(wall_time_set(&set), 0);
    superblock_record sb{};
    // Each row is a granularity and the nanoseconds expected from 123,456,789. A whole second
    // leaves 0, and 100,000,000 leaves 100,000,000. The first row's second value is not used,
    // because that case only checks that something is left.
    const u32 cases[][2] = {{1, 0}, {1'000'000'000, 0}, {100'000'000, 100'000'000}};
    for (auto& c : cases) {
        sb.time_granularity = c[0];
        time_spec t = fs_time_now(&sb);
        EXPECT_EQ(t.seconds, 1'000'000);
        if (c[0] == 1)
            EXPECT_GT(t.nanoseconds, 0) << "a fine granularity keeps the coarse nanoseconds";
        else
            EXPECT_EQ(t.nanoseconds, s32(c[1])) << c[0];
    }
}

TEST_F(TimeCalls, FromAKernelTaskWithTheLimitLifted) {
    self->stack->user_address_limit = 0xffffffff;   // kernel records stand in for the user's
    s32 secs = 0;
    EXPECT_EQ(time_call(&secs), 1'000'000);
    EXPECT_EQ(secs, 1'000'000);
    EXPECT_EQ(time_call(nullptr), 1'000'000);
    time_val tv{};
    time_zone_record tz{};
    EXPECT_EQ(gettimeofday_call(&tv, &tz), 0);
    EXPECT_EQ(tv.seconds, 1'000'000);
    // Microseconds are checked before they are scaled: 4,294,968 would wrap to 704.
    const time_val bad[] = {{5, 1'000'000}, {5, 4'294'968}, {5, -1}, {-1, 0}};
    for (const time_val& b : bad) EXPECT_EQ(set_time_of_day_call(&b, nullptr), -22) << b.microseconds;
    time_val good{2'000'000, 250'000};
    EXPECT_EQ(set_time_of_day_call(&good, nullptr), 0);
    EXPECT_EQ(gettimeofday_call(&tv, nullptr), 0);
    EXPECT_EQ(tv.seconds, 2'000'000);
    // The fraction returns as 250,000, which shows that it was scaled to nanoseconds and back
    // exactly once.
    EXPECT_EQ(tv.microseconds, 250'000);
    // Zones more than a day from Greenwich are refused and change nothing (the shift of
    // 153,722 minutes and more would overflow).
    const s32 far[] = {24 * 60 + 1, -24 * 60 - 1, 153'723, -0x7fffffff - 1};
    // The first two values lie one minute outside the range on either side, and the last is the
    // smallest 32-bit integer, which has no positive counterpart.
    for (s32 m : far) {
        time_zone_record z{m, 0};
        EXPECT_EQ(set_time_of_day_call(nullptr, &z), -22) << m;
        EXPECT_EQ(time_call(nullptr), 2'000'000) << m;
    }
    // The first zone without a time shifts the clock by the zone; later ones only store it.
    time_zone_record west{60, 0};
    // The refused zones above did not count as the first one, so this call still shifts the clock.
    // The flag behind this is never reset, so no test that runs earlier in the same process may
    // set a zone.
    EXPECT_EQ(set_time_of_day_call(nullptr, &west), 0);
    EXPECT_EQ(time_call(nullptr), 2'000'000 + 3600);
    // The same zone again must not add another 3600 seconds.
    EXPECT_EQ(set_time_of_day_call(nullptr, &west), 0);
    EXPECT_EQ(time_call(nullptr), 2'000'000 + 3600);
    EXPECT_EQ(system_time_zone.minutes_west, 60);
    s32 set = 3'000'000;
    EXPECT_EQ(set_time_seconds_call(&set), 0);
    EXPECT_EQ(time_call(nullptr), 3'000'000);
}

// A bad pointer gives -14 before rights are looked at. With readable, valid arguments the missing
// capability gives -1, and the clock keeps its starting value.
TEST_F(TimeCalls, FaultsAndMissingCapability) {
    auto* bad_secs = reinterpret_cast<s32*>(user_bad);
    EXPECT_EQ(time_call(bad_secs), -14);
    EXPECT_EQ(gettimeofday_call(reinterpret_cast<time_val*>(user_bad), nullptr), -14);
    EXPECT_EQ(set_time_seconds_call(bad_secs), -14);
    auto* good = reinterpret_cast<s32*>(user_good);
    *good = 5'000'000;
    become(1000, 1000, false);
    EXPECT_EQ(set_time_seconds_call(good), -1);
    auto* tv = reinterpret_cast<time_val*>(user_good);
    *tv = {5'000'000, 0};
    EXPECT_EQ(set_time_of_day_call(tv, nullptr), -1);
    EXPECT_EQ(time_call(nullptr), 1'000'000);   // unchanged
}

}  // namespace
}  // namespace kern
