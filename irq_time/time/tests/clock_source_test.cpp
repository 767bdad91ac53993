// Clock sources: conversion factors, selection by rating and by name, and the watchdog on a
// drifting fake counter.
#include <gtest/gtest.h>

#include <cstring>

#include "base/host/testing/kernel_stack.h"
#include "irq_time/time/clock_source.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/timekeeping.h"
#include "irq_time/timers/wheel_timer.h"

namespace kern {
namespace {

// One second is 1e9 units on both sides, so the ratio is 1 and the multiplier must equal 2^shift:
// 8388608 is 2^23. Over the 600 s range the product 6e11 * 2^23, about 5.0e18, still fits in 64
// bits.
TEST(ClockFactors, MultiplierShiftAndLimits) {
    u32 m, s;
    clock_mult_shift_compute(&m, &s, 1000000000, 1000000000, 600);
    EXPECT_EQ(m, 8388608u);
    EXPECT_EQ(s, 23u);
    // Row one is 1 MHz: 1000 ns per cycle gives 1000 * 2^21 = 2097152000. Row two is 2 GHz: 0.5 ns
    // per cycle gives 2^23 / 2 = 4194304. max_adj is 11% of the multiplier, rounded down. max_idle
    // in row one equals 2^31 cycles converted with the multiplier less max_adj, 1911260446720 ns,
    // minus one eighth; row two works the same way from 2^40 cycles.
    struct row {
        u64 mask;
        u32 scale, freq, mult, shift, max_adj;
        u64 max_idle;
    } rows[] = {
        {0xffffffffull, 1, 1000000, 2097152000, 21, 230686720, 1672352890880ull},
        {~0ull, 1000, 2000000, 4194304, 23, 461373, 428122390528ull},
    };
    for (const row& r : rows) {
        clock_source_record cs{};
        cs.mask = r.mask;
        clock_source_set_freq(&cs, r.scale, r.freq);
        EXPECT_EQ(cs.multiplier, r.mult);
        EXPECT_EQ(cs.shift, r.shift);
        EXPECT_EQ(cs.max_adjustment, r.max_adj);
        EXPECT_EQ(cs.max_idle_ns, r.max_idle);
    }
}

// The tests move these by hand, so a fake source stands still between steps. The fixture does not
// clear them; a test that needs a known start sets it itself.
u64 counter_a, counter_b, counter_c;
u64 read_a(clock_source_record*) { return counter_a; }
u64 read_b(clock_source_record*) { return counter_b; }
u64 read_c(clock_source_record*) { return counter_c; }

// The conversion factors stay zero here and depend on the frequency given at registration. The
// record is returned by value, so it must be copied into the fixture's store before its address is
// registered.
clock_source_record fake_source(const char* name, s32 rating, u64 (*read)(clock_source_record*), u32 flags = 0) {
    clock_source_record cs{};
    cs.read = read;
    cs.mask = ~0ull;
    cs.name = name;
    cs.rating = rating;
    cs.flags = flags;
    return cs;
}

class ClockSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ticks = tick_count;
        wheel_base_init(0);
        time_keeping_start(&tick_clock_source, {1000, 0});
        clock_sources_start();
    }
    // Sources are removed first, while their records still exist. The empty line then clears a
    // choice made by name, which could otherwise steer selection in the next test.
    void TearDown() override {
        for (auto* cs : added) clock_source_remove(cs);
        clock_source_current_store("\n", 1);
        time_keeping_start(&tick_clock_source, {0, 0});
        clock_source_current = nullptr;
        tick_count = saved_ticks;
        wheel_base_init(0);
    }
    // A failed ASSERT leaves only this helper, not the calling test, and the source is then not
    // queued for removal. The default of 1000 kHz makes one counter step 1 us.
    void add(clock_source_record* cs, u32 khz = 1000) {
        ASSERT_EQ(clock_source_add_with_freq(cs, 1000, khz), 0);
        added.push_back(cs);
    }
    // Sources live in the fixture: the registry keeps them until the tear-down removes them.
    clock_source_record& slot(int i, const clock_source_record& init) { return store[i] = init; }
    clock_source_record store[4];
    std::vector<clock_source_record*> added;
    u64 saved_ticks = 0;
};

TEST_F(ClockSourceTest, SelectionByRatingAndByName) {
    auto& a = slot(0, fake_source("alpha", 200, read_a));
    auto& b = slot(1, fake_source("beta", 200, read_b));
    auto& c = slot(2, fake_source("gamma", 300, read_c));
    add(&a);
    add(&b);
    EXPECT_EQ(clock_source_current, &a);   // equal ratings: the first registered
    add(&c);
    EXPECT_EQ(clock_source_current, &c);
    char buf[4096];
    clock_source_available_show(buf);
    // Highest rating first, equal ratings in order of registration, and a space after the last
    // name too.
    EXPECT_STREQ(buf, "gamma alpha beta \n");
    // The whole length, newline included, is reported as consumed. The named choice beats rating:
    // beta at 200 replaces gamma at 300.
    EXPECT_EQ(clock_source_current_store("beta\n", 5), 5);
    EXPECT_EQ(clock_source_current, &b);
    clock_source_current_show(buf);
    EXPECT_STREQ(buf, "beta\n");
    // 32 characters plus the terminator. A name of that length is refused with -22, and the
    // earlier choice of beta stays in force.
    char longname[33];
    memset(longname, 'x', 32);
    longname[32] = 0;
    EXPECT_EQ(clock_source_current_store(longname, 32), -22);
    EXPECT_EQ(clock_source_current, &b);
    EXPECT_EQ(clock_source_current_store("nosuch", 6), 6);   // unknown: ignored, best by rating
    EXPECT_EQ(clock_source_current, &c);
    EXPECT_EQ(clock_source_current_store("beta", 4), 4);
    EXPECT_EQ(clock_source_current_store("\n", 1), 1);        // empty line: choice cleared
    EXPECT_EQ(clock_source_current, &c);
    // A zero frequency is never registered.
    auto& z = slot(3, fake_source("zero", 500, read_a));
    // Called directly instead of through add(), which asserts success. With a rating of 500 this
    // source would have won the selection had it been registered.
    EXPECT_EQ(clock_source_add_with_freq(&z, 1000, 0), -22);
    EXPECT_EQ(clock_source_current, &c);
}

TEST_F(ClockSourceTest, SwitchKeepsTimeContinuous) {
    auto& a = slot(0, fake_source("alpha", 200, read_a));
    // At 1 MHz this reading stands for 5 s. If the switch took the raw counter as elapsed time
    // instead of as its starting point, the clock would leap by 5 s and break the 1 ms bound
    // below.
    counter_a = 5'000'000;
    s64 before = mono_time_ns();
    add(&a, 1000);   // 1 MHz: 1 us per cycle
    s64 at_switch = mono_time_ns();
    EXPECT_GE(at_switch, before);
    EXPECT_LT(at_switch - before, 1'000'000);
    counter_a += 2500;   // 2.5 ms later
    // 2500 cycles of 1000 ns convert without a remainder, so the comparison can be exact.
    EXPECT_EQ(mono_time_ns() - at_switch, 2'500'000);
}

TEST_F(ClockSourceTest, WatchdogSamplesThenAcceptsThenCondemnsADrift) {
    // Reference: continuous, needs no check. Watched: continuous, must be verified.
    auto& ref = slot(0, fake_source("ref", 100, read_a, clock_source_continuous));
    auto& watched = slot(1, fake_source("watched", 150, read_b, clock_source_continuous | clock_source_must_verify));
    counter_a = counter_b = 0;
    add(&ref);
    EXPECT_TRUE(ref.flags & clock_source_valid_for_hres);
    add(&watched);
    EXPECT_FALSE(watched.flags & clock_source_valid_for_hres);
    // Both counters run at 1 MHz, so the arguments are microseconds. Moving the tick count by 50,
    // or 500 ms of 10 ms ticks, makes the watchdog's wheel timer due, and running the wheel then
    // performs one check.
    auto pass = [&](u64 ref_us, u64 watched_us) {
        counter_a += ref_us;
        counter_b += watched_us;
        tick_count = tick_count + 50;
        run_on_kernel_stack([] { wheel_run_expired(); });
    };
    pass(500'000, 500'000);   // first pass only samples
    EXPECT_FALSE(watched.flags & clock_source_valid_for_hres);
    // The limit of 1/16 s is 62,500 us, so 62,000 us of excess passes here and 63,000 us fails in
    // the next pass.
    pass(500'000, 500'000 + 62'000);   // within 1/16 s
    EXPECT_TRUE(watched.flags & clock_source_valid_for_hres);
    EXPECT_FALSE(watched.flags & clock_source_unstable);
    EXPECT_EQ(clock_source_current, &watched);
    pass(500'000, 500'000 + 63'000);   // beyond
    EXPECT_TRUE(watched.flags & clock_source_unstable);
    EXPECT_FALSE(watched.flags & clock_source_valid_for_hres);
    // The watchdog thread re-rates it to 0: selection falls back to the reference.
    clock_watchdog_rerate();
    EXPECT_EQ(watched.rating, 0);
    EXPECT_EQ(clock_source_current, &ref);
    // A condemned source is no longer watched, yet its unstable flag remains.
    EXPECT_TRUE(list_empty(&watched.watchdog_link));
    EXPECT_TRUE(watched.flags & clock_source_unstable);
    // After a resume the pairs are sampled again before they are judged.
    auto& fresh = slot(2, fake_source("fresh", 120, read_c, clock_source_continuous | clock_source_must_verify));
    counter_c = 0;
    add(&fresh);
    // pass() moves only the first two counters, so this one is advanced separately before each
    // pass. The stalled counter_b does no harm, as its source has left the watchdog list.
    counter_c += 500'000;
    pass(500'000, 0);
    clock_watchdog_reset_request();
    // Against 500,000 us on the reference this is 400,000 us too much, far beyond the limit;
    // without the reset request it would condemn the source.
    counter_c += 900'000;   // a jump across the suspend is not held against it
    pass(500'000, 0);
    counter_c += 500'000;
    pass(500'000, 0);
    EXPECT_FALSE(fresh.flags & clock_source_unstable);
    EXPECT_TRUE(fresh.flags & clock_source_valid_for_hres);
}

}  // namespace
}  // namespace kern
