// Time keeping on a simulated counter: per-tick accumulation, long idle catch-up, the
// feedback loop, and the writers' checks.
#include <gtest/gtest.h>

#include "irq_time/time/clock_source.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/timekeeping.h"

namespace kern {
namespace {

u64 sim_cycles;
u64 read_sim(clock_source_record*) { return sim_cycles; }

class TimeKeepingTest : public ::testing::Test {
protected:
    // A counter of `hz` cycles a second, the 10 ms ticks advancing it by exact cycle counts.
    void start(u32 hz, u64 mask = ~0ull) {
        hz_ = hz;
        src = {};
        src.read = read_sim;
        src.mask = mask;
        src.name = "sim";
        src.flags = clock_source_continuous;
        clock_source_set_freq(&src, 1, hz);
        sim_cycles = 12345;
        ticks_ = 0;
        time_keeping_start(&src, {1'700'000'000, 0});
        saved_ticks = tick_count;
    }
    void TearDown() override {
        time_keeping_start(&tick_clock_source, {0, 0});
        tick_count = saved_ticks;
    }
    // Advances the counter by n ticks' worth of cycles; one tick call accounts them.
    void run_ticks(u64 n, bool each = true) {
        for (u64 i = 0; i < n; i++) {
            ticks_++;
            sim_cycles = 12345 + ticks_ * hz_ / 100;
            if (each) tick_counter_advance_locked(1);
        }
        if (!each) tick_counter_advance_locked(u32(n));
    }
    s64 expected_ns() const { return s64(ticks_) * 10'000'000; }
    clock_source_record src{};
    u64 hz_ = 0, ticks_ = 0, saved_ticks = 0;
};

TEST_F(TimeKeepingTest, ClocksFollowTheCounter) {
    start(1'000'000);
    s64 m0 = mono_time_ns();
    time_spec w0;
    wall_time_read(&w0);
    run_ticks(250);
    sim_cycles += 1234;   // 1.234 ms into the next tick
    EXPECT_NEAR(double(mono_time_ns() - m0), double(expected_ns() + 1'234'000), 2.0);
    time_spec w;
    wall_time_read(&w);
    EXPECT_NEAR(double(time_spec_to_ns(w) - time_spec_to_ns(w0)), double(expected_ns() + 1'234'000), 2.0);
    time_spec raw;
    mono_raw_time_read(&raw);
    EXPECT_NEAR(double(time_spec_to_ns(raw)), double(expected_ns() + 1'234'000), 2.0);
    EXPECT_EQ(wall_seconds(), 1'700'000'002);
}

TEST_F(TimeKeepingTest, LongIdleIsCaughtUpInOneTick) {
    start(1'000'000);
    s64 m0 = mono_time_ns();
    run_ticks(1000, false);   // 10 s without a tick, then one
    EXPECT_NEAR(double(mono_time_ns() - m0), 10e9, 2.0);
    EXPECT_EQ(wall_seconds(), 1'700'000'010);
}

TEST_F(TimeKeepingTest, FeedbackHoldsAnUnevenRateToTheTickLength) {
    // 3,579,545 Hz: no whole number of cycles per 10 ms, so the multiplier must be corrected.
    start(3'579'545, 0xffffffffull);
    time_spec w0, w;
    wall_time_read(&w0);
    run_ticks(20000);   // 200 s
    wall_time_read(&w);
    s64 elapsed = time_spec_to_ns(w) - time_spec_to_ns(w0);
    s64 counter_ns = s64((sim_cycles - 12345) * 1'000'000'000ull / 3'579'545);
    EXPECT_NEAR(double(elapsed), double(counter_ns), 1000.0);
    // Coarse time never runs backwards across ticks.
    s64 last = time_spec_to_ns(wall_time_coarse());
    for (int i = 0; i < 500; i++) {
        run_ticks(1);
        s64 now = time_spec_to_ns(wall_time_coarse());
        ASSERT_GT(now, last);
        last = now;
    }
}

TEST_F(TimeKeepingTest, SettingTheClockChecksAndKeepsMonotonicTime) {
    start(1'000'000);
    run_ticks(10);
    const time_spec bad[] = {{5, 1'000'000'000}, {0x7fffffff, 0}, {-1, 0}, {5, -1}};
    for (const time_spec& t : bad) EXPECT_EQ(wall_time_set(&t), -22) << t.seconds << "." << t.nanoseconds;
    s64 m0 = mono_time_ns();
    time_spec t{2'000'000'000, 500};
    EXPECT_EQ(wall_time_set(&t), 0);
    EXPECT_EQ(mono_time_ns(), m0);
    time_spec w;
    wall_time_read(&w);
    EXPECT_EQ(w.seconds, 2'000'000'000);
    // An offset that would make the wall time negative changes nothing.
    time_spec back{-2'000'000'001, 0};
    EXPECT_EQ(wall_time_inject_offset(&back), -22);
    wall_time_read(&w);
    EXPECT_EQ(w.seconds, 2'000'000'000);
    EXPECT_EQ(mono_time_ns(), m0);
    time_spec ns_bad{1, -5};
    EXPECT_EQ(wall_time_inject_offset(&ns_bad), -22);
    time_spec fwd{3, 0};
    EXPECT_EQ(wall_time_inject_offset(&fwd), 0);
    wall_time_read(&w);
    EXPECT_EQ(w.seconds, 2'000'000'003);
    EXPECT_EQ(mono_time_ns(), m0);
    // Boot time: monotonic plus suspended time; an invalid interval is ignored.
    time_spec slept{7, 0};
    tk_inject_sleep_time(&slept);
    EXPECT_EQ(boot_time_ns() - mono_time_ns(), 7'000'000'000ll);
    time_spec bad_sleep[] = {{1, 1'000'000'000}, {0x7fffffff, 0}, {-3, 0}};
    for (const time_spec& d : bad_sleep) tk_inject_sleep_time(&d);
    EXPECT_EQ(boot_time_ns() - mono_time_ns(), 7'000'000'000ll);
}

}  // namespace
}  // namespace kern
