// Tickless idle in high-resolution mode on a fake device and clock: the stop decision, the
// sleep without any timer, and the catch-up at idle exit.
#include <gtest/gtest.h>

#include "base/host/testing/kernel_stack.h"
#include "base/log.h"
#include "core/log/kernel_log.h"
#include "irq_time/time/clock_event.h"
#include "irq_time/time/clock_source.h"
#include "irq_time/timers/precise_timer.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/tick_layer.h"
#include "irq_time/time/tick_periodic.h"
#include "irq_time/time/timekeeping.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/core/cpu_time.h"
#include "sched/core/run_queue.h"
#include "sched/balance/tickless_balance.h"
#include "x86/entry/irq_stat.h"

namespace kern {
namespace {

// The source's multiplier is 1 and its shift 0, so this value is read directly as nanoseconds, and
// time passes only when a test changes it.
u64 fake_ns;
u64 read_ns(clock_source_record*) { return fake_ns; }
s64 programmed_at;
// The device also has multiplier 1 and shift 0, so its ticks are nanoseconds. Adding the current
// time turns the relative delay into an absolute instant that can be compared with idle_expiry.
int set_next(u32 ticks, clock_event_unit*) {
    programmed_at = mono_time_ns() + s64(ticks);
    return 0;
}
void set_mode(u32, clock_event_unit*) {}
void nothing(u32) {}

class TickIdleTest : public ::testing::Test {
protected:
    void SetUp() override {
        src = {};
        src.read = read_ns;
        src.mask = ~0ull;
        src.multiplier = 1;
        src.name = "ns";
        // This 2 s limit bounds the sleep of the CPU that owns the tick when no timer is pending.
        src.max_idle_ns = 2'000'000'000;
        fake_ns = 0;
        saved_ticks = tick_count;
        saved_online = cpu_online_word;
        // CPUs 0 and 1 count as online, which lets a test hand the tick to CPU 1 although only CPU
        // 0's state is driven.
        cpu_online_word = 0x3;
        time_keeping_start(&src, {0, 0});
        tick_layer_reset();
        precise_cpu_base_init(0);
        wheel_base_init(0);
        per_cpu(tick_idle_states, 0) = {};
        last_tick_update = 0;
        // Soft interrupts left pending by earlier tests would keep the tick running.
        this_cpu(irq_stat).deferred_irq_pending_mask = 0;
        dev = {};
        dev.name = "fake";
        dev.features = clock_event_feat_oneshot;
        dev.set_next_event = set_next;
        dev.set_mode = set_mode;
        dev.multiplier = 1;
        dev.min_delta_ns = 1000;
        dev.max_delta_ns = 10'000'000'000;
        dev.mode = clock_event_oneshot;
        tick_device_of(0)->device = &dev;
        tick_device_of(0)->mode = tick_mode_oneshot;
        tick_owner_cpu = 0;
        tick_period = 10'000'000;
        tick_next_period = 10'000'000;
        // Precise-timer mode is switched on by hand before the tick emulation is set up; the first
        // test relies on finding tickless_highres afterwards.
        this_cpu(precise_cpu_bases).hres_active = 1;
        tick_emulation_setup();
    }
    // Timekeeping must go back to the tick clock because src is a fixture member and ceases to
    // exist after the test. The per-CPU state is global, so it is cleared here as well.
    void TearDown() override {
        per_cpu(tick_idle_states, 0) = {};
        tick_layer_reset();
        precise_cpu_base_init(0);
        wheel_base_init(0);
        time_keeping_start(&tick_clock_source, {0, 0});
        tick_count = saved_ticks;
        cpu_online_word = saved_online;
        last_tick_update = 0;
    }
    tick_idle_state& ts() { return per_cpu(tick_idle_states, 0); }
    clock_source_record src{};
    clock_event_unit dev{};
    u64 saved_ticks = 0;
    u32 saved_online = 0;
};

TEST_F(TickIdleTest, NextTimerOneTickAwayKeepsTheTick) {
    ASSERT_EQ(ts().tickless_mode, tickless_highres);
    wheel_timer t;
    t.callback = nothing;
    wheel_timer_init(&t);
    // With the next expiry only one tick away, there is no whole tick to skip, so the tick must
    // keep running and CPU 0 must keep its role as owner.
    timer_modify_pinned(&t, u32(tick_count) + 1);
    run_on_kernel_stack([] { tickless_idle_enter(); });
    EXPECT_EQ(ts().tick_stopped, 0u);
    EXPECT_EQ(tick_owner_cpu, 0);
    run_on_kernel_stack([] { tickless_idle_exit(); });
    // The timer lives on this test's stack, so it has to leave the wheel before the function
    // returns.
    timer_cancel(&t);
}

// No timer at all, but a deferred log message waiting: the tick goes on until it printed.
TEST_F(TickIdleTest, AWaitingDeferredMessageKeepsTheTick) {
    // Called before the message is queued and again at the end, so that only this test's message
    // can hold the tick and none is left for later tests.
    log_wakeup_tick();
    deferred_log_printf(KERN_INFO "from the idle CPU\n");
    run_on_kernel_stack([] { tickless_idle_enter(); });
    EXPECT_EQ(ts().tick_stopped, 0u);
    run_on_kernel_stack([] { tickless_idle_exit(); });
    log_wakeup_tick();
}

TEST_F(TickIdleTest, NoTimerAtAllSleepsForEverUnlessLastOwner) {
    tick_owner_cpu = 1;   // another CPU keeps time: nothing limits this one's sleep
    run_on_kernel_stack([] { tickless_idle_enter(); });
    EXPECT_EQ(ts().tick_stopped, 1u);
    EXPECT_EQ(ts().idle_expiry, precise_no_event);
    // With no expiry to wait for, the emulation timer is not armed at all, rather than being set
    // to a distant time.
    EXPECT_FALSE(precise_timer_queued(&ts().emulation_timer));
    run_on_kernel_stack([] { tickless_idle_exit(); });
    // The owner itself gives the role up and keeps the clock source's limit.
    tick_owner_cpu = 0;
    run_on_kernel_stack([] { tickless_idle_enter(); });
    // -1 means that no CPU holds the role.
    EXPECT_EQ(tick_owner_cpu, -1);
    // The limit is src.max_idle_ns, counted from the last tick update and not from the moment of
    // idle entry.
    EXPECT_EQ(ts().idle_expiry, last_tick_update + 2'000'000'000);
    EXPECT_EQ(programmed_at, ts().idle_expiry);
    run_on_kernel_stack([] { tickless_idle_exit(); });
}

TEST_F(TickIdleTest, IdleExitCatchesUpTheTicksAndRestartsOnTheBoundary) {
    wheel_timer t;
    t.callback = nothing;
    wheel_timer_init(&t);
    fake_ns = 10'000'000;   // right after the tick at 10 ms, which is counted
    u64 ticks0 = tick_count;
    // Ten ticks ahead is 100 ms, well inside the 2 s limit, so this timer alone decides the idle
    // expiry checked below.
    timer_modify_pinned(&t, u32(ticks0) + 10);
    run_queue* rq = cpu_run_queue(0);
    u32 was_online = rq->is_online;
    // The run queue's online flag is borrowed for the test and restored at the end.
    rq->is_online = 1;
    run_on_kernel_stack([] { tickless_idle_enter(); });
    ASSERT_EQ(ts().tick_stopped, 1u);
    EXPECT_EQ(ts().idle_expiry, last_tick_update + 10 * 10'000'000);
    s64 idle_tick = ts().idle_tick;
    EXPECT_EQ(tickless_cpu_mask & 1u, 1u) << "a stopped tick joins tickless balancing";
    u64 idle_ticks0 = this_cpu(cpu_time_stats).ticks[cpu_time_idle];
    s64 iowait0 = iowait_time_of_cpu_us(0, nullptr);
    fake_ns += 35'000'000;   // 3.5 periods
    // Read while the CPU is still idle, so the open period of 35 ms must already be included. The
    // bound is one-sided because the total may hold earlier idle time.
    EXPECT_GE(idle_time_of_cpu_us(0, nullptr), 35'000);   // the running idle period counts
    EXPECT_EQ(iowait_time_of_cpu_us(0, nullptr), iowait0) << "no task waits for I/O here";
    run_on_kernel_stack([] { tickless_idle_exit(); });
    // Time went from 10 ms to 45 ms, passing the boundaries at 20, 30 and 40 ms. The remaining
    // half period is not rounded up to a fourth tick.
    EXPECT_EQ(tick_count - ticks0, 3u);
    EXPECT_EQ(this_cpu(cpu_time_stats).ticks[cpu_time_idle] - idle_ticks0, 3u) << "the skipped ticks were idle";
    EXPECT_EQ(ts().tick_stopped, 0u);
    // The restart stays on the old 10 ms grid: idle_tick is 10 ms, and four periods later is the
    // first boundary after 45 ms. Counting from the exit time instead would give 55 ms and shift
    // every later tick.
    EXPECT_EQ(ts().emulation_timer.expiry_ns, idle_tick + 4 * 10'000'000);   // 50 ms
    EXPECT_GT(ts().emulation_timer.expiry_ns, mono_time_ns());
    // An idle period with a task here waiting for I/O is I/O-wait time, not idle time.
    s64 idle_us = idle_time_of_cpu_us(0, nullptr);
    // Set before idle entry, so the whole 20 ms period is charged to I/O wait and the idle total
    // stays at idle_us.
    rq->io_wait_count = 1;
    run_on_kernel_stack([] { tickless_idle_enter(); });
    fake_ns += 20'000'000;
    u64 stamp = 0;
    EXPECT_EQ(iowait_time_of_cpu_us(0, &stamp), iowait0 + 20'000);
    // The optional second argument receives the time of the reading, in microseconds.
    EXPECT_EQ(stamp, u64(mono_time_ns() / 1000));
    EXPECT_EQ(idle_time_of_cpu_us(0, nullptr), idle_us);
    run_on_kernel_stack([] { tickless_idle_exit(); });
    rq->io_wait_count = 0;
    // Takes CPU 0 out of tickless balancing, which it joined when its tick stopped, before the run
    // queue's own online flag returns.
    tickless_balance_leave(0);
    rq->is_online = was_online;
    timer_cancel(&t);
}

}  // namespace
}  // namespace kern
