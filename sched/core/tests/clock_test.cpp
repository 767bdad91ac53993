// The filtered scheduler clock read through its public routines, with the raw clock and the
// monotonic time played by the test, on two host CPUs.
#include <gtest/gtest.h>

#include "base/host/hw_fake.h"
#include "irq_time/time/tick.h"
#include "sched/core/clock.h"
#include "memory/host/testing/fake_node.h"
#include "sched/tests/sched_fixture.h"

namespace kern {

namespace {

u64 raw_ns, mono_ns;
u64 fake_raw() { return raw_ns; }
u64 fake_mono() { return mono_ns; }

class SchedClock : public ::testing::Test {
protected:
    void SetUp() override {
        fake_cpus_setup();
        scheduler_clock_stable = 0;
        filtered_clock_running = 0;
        sched_raw_clock_ns = fake_raw;
        sched_mono_time_ns = fake_mono;
        raw_ns = 777;
        mono_ns = 5'000'000'000ull;
        irq_disable();
    }
    void TearDown() override {
        irq_enable();
        host_set_current_cpu(0);
        filtered_clock_running = 0;
        sched_raw_clock_ns = tick_based_clock_ns;
        sched_mono_time_ns = tick_based_clock_ns;
    }
    // A tick on `cpu` at monotonic time `mono` with the raw clock reading `raw`.
    static void tick_on(int cpu, u64 mono, u64 raw) {
        host_set_current_cpu(cpu);
        mono_ns = mono;
        raw_ns = raw;
        clock_on_tick();
        host_set_current_cpu(0);
    }
};

}  // namespace

TEST_F(SchedClock, ReadsZeroUntilStartedUnlessStable) {
    EXPECT_EQ(clock_cpu_ns_raw(0), 0u);
    EXPECT_EQ(clock_cpu_ns_raw(1), 0u);
    scheduler_clock_stable = 1;
    EXPECT_EQ(clock_cpu_ns_raw(1), 777u);   // the raw clock itself
}

TEST_F(SchedClock, NeverBackwardsAndAtMostOneTickAhead) {
    filtered_clock_init();
    tick_on(0, 6'000'000'000ull, 1000);
    raw_ns = 1300;
    EXPECT_EQ(clock_cpu_ns_raw(0), 6'000'000'300ull);
    raw_ns = 500;   // the raw clock jumped backwards
    EXPECT_EQ(clock_cpu_ns_raw(0), 6'000'000'300ull);
    raw_ns = 1000 + 999'000'000;   // far ahead of the last tick
    EXPECT_EQ(clock_cpu_ns_raw(0), 6'000'000'000ull + clock_clamp_window_ns);
    // A new tick with a raw clock behind the value handed out: still no step back.
    tick_on(0, 6'005'000'000ull, 2000);
    EXPECT_EQ(clock_cpu_ns_raw(0), 6'010'000'000ull);
}

TEST_F(SchedClock, ReadingAnotherCpuMovesTheLaterOneOver) {
    filtered_clock_init();
    tick_on(0, 6'000'000'000ull, 0);
    tick_on(1, 6'004'000'000ull, 0);   // CPU 1's tick came later
    raw_ns = 0;
    EXPECT_EQ(clock_cpu_ns_raw(0), 6'000'000'000ull);
    EXPECT_EQ(clock_cpu_ns_raw(1), 6'004'000'000ull);   // ahead: this CPU moves forward to it
    EXPECT_EQ(clock_cpu_ns_raw(0), 6'004'000'000ull);

    tick_on(0, 6'008'000'000ull, 0);   // now CPU 0 is ahead
    EXPECT_EQ(clock_cpu_ns_raw(1), 6'008'000'000ull);   // behind: that one is moved forward
    host_set_current_cpu(1);
    EXPECT_EQ(clock_cpu_ns_raw(1), 6'008'000'000ull);
}

TEST_F(SchedClock, WakeFromTicklessSleepContinuesFromMonotonicTime) {
    filtered_clock_init();
    tick_on(0, 6'000'000'000ull, 0);
    clock_idle_sleep_note();
    mono_ns = 6'050'000'000ull;   // five ticks slept
    raw_ns = 3'000'000;           // the raw clock stood still meanwhile (deep idle)
    clock_idle_wake_note();
    raw_ns = 3'000'100;
    EXPECT_EQ(clock_cpu_ns_raw(0), 6'050'000'100ull);
}

TEST(TickClock, ReadsZeroAtTheCountersStartAndTenMsPerTick) {
    u64 saved = tick_count;
    // Also across the tick where the low 32 bits of the count wrap.
    const u64 wrap = (u64(1) << 32) - (tick_count_start & 0xffffffffu);
    for (u64 n : {u64(0), u64(3), wrap - 1, wrap, wrap + 1}) {
        tick_count = tick_count_start + n;
        EXPECT_EQ(tick_based_clock_ns(), n * 10'000'000ull) << n;
    }
    tick_count = saved;
}

}  // namespace kern
