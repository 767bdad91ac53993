// Precise timers on a recording fake tick device and a nanosecond fake clock: programming the
// first expiry, the hang after three passes, the low-resolution run and the arithmetic.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/host/testing/cpu_area.h"
#include "base/preempt.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/kernel/soft_interrupt.h"
#include "irq_time/time/clock_event.h"
#include "irq_time/time/clock_source.h"
#include "irq_time/timers/precise_timer.h"
#include "irq_time/timers/short_sleep.h"
#include "irq_time/time/tick_periodic.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/tick_layer.h"
#include "irq_time/time/time_init.h"
#include "irq_time/time/timekeeping.h"
#include "sched/core/run_queue.h"
#include "sched/core/tick.h"
#include "x86/entry/irq_stat.h"

namespace kern {
namespace {

u64 fake_ns;
u64 read_ns(clock_source_record*) { return fake_ns; }

std::vector<s64> programmed;   // absolute times the device was set for
int fake_set_next(u32 ticks, clock_event_unit*) {
    programmed.push_back(mono_time_ns() + s64(ticks));
    return 0;
}
void fake_mode(u32, clock_event_unit*) {}

std::vector<int> fired;
int note(precise_timer* t) {
    fired.push_back(int(t->start_pid));
    return precise_done;
}

class PreciseTest : public ::testing::Test {
protected:
    void SetUp() override {
        src = {};
        src.read = read_ns;
        src.mask = ~0ull;
        src.multiplier = 1;
        src.shift = 0;
        src.name = "ns";
        fake_ns = 1'000'000'000;
        time_keeping_start(&src, {100, 0});
        precise_cpu_base_init(0);
        tick_layer_reset();
        dev = {};
        dev.name = "fake";
        dev.features = clock_event_feat_oneshot;
        dev.set_next_event = fake_set_next;
        dev.set_mode = fake_mode;
        dev.multiplier = 1;   // one tick per ns
        dev.shift = 0;
        dev.min_delta_ns = 1000;
        dev.max_delta_ns = 1'000'000'000;
        dev.mode = clock_event_oneshot;
        tick_device_of(0)->device = &dev;
        programmed.clear();
        fired.clear();
    }
    void TearDown() override {
        tick_layer_reset();
        precise_cpu_base_init(0);
        time_keeping_start(&tick_clock_source, {0, 0});
    }
    void hres_on() { this_cpu(precise_cpu_bases).hres_active = 1; }
    // The mode switch's effect on a CPU's bases, without its tick-layer steps.
    void hres_on(int cpu) {
        precise_cpu_base& cb = per_cpu(precise_cpu_bases, cpu);
        cb.hres_active = 1;
        for (auto& b : cb.clock_base) b.resolution = 1;
    }
    precise_timer* timer(int id, precise_timer_fn fn = note) {
        auto* t = &timers[id];
        precise_timer_init(t, clock_id_monotonic, precise_mode_abs);
        t->routine = fn;
        t->start_pid = id;   // a tag for the recording callback
        return t;
    }
    void interrupt(clock_event_unit* on = nullptr) {
        irq_disable();
        precise_timer_interrupt(on ? on : &dev);
        irq_enable();
    }
    clock_source_record src{};
    clock_event_unit dev{};
    precise_timer timers[8];
};

TEST_F(PreciseTest, DeviceFollowsTheFirstExpiry) {
    hres_on();
    s64 now = mono_time_ns();
    EXPECT_EQ(precise_timer_start(timer(1), now + 5'000'000, precise_mode_abs), 0);
    EXPECT_EQ(precise_timer_start(timer(2), 3'000'000, precise_mode_rel), 0);
    EXPECT_EQ(precise_timer_start(timer(3), now + 9'000'000, precise_mode_abs), 0);
    ASSERT_EQ(programmed, (std::vector<s64>{now + 5'000'000, now + 3'000'000}));   // later starts leave it
    EXPECT_EQ(precise_timer_start(&timers[1], now + 6'000'000, precise_mode_abs), 1);   // re-queued
    EXPECT_EQ(precise_timer_cancel(&timers[2]), 1);   // the programmed one: next is reprogrammed
    EXPECT_EQ(programmed.back(), now + 6'000'000);
    EXPECT_EQ(precise_timer_cancel(&timers[2]), 0);
    fake_ns += 6'000'000;
    interrupt();
    EXPECT_EQ(fired, (std::vector<int>{1}));
    EXPECT_EQ(programmed.back(), now + 9'000'000);
    EXPECT_EQ(this_cpu(precise_cpu_bases).next_event, now + 9'000'000);
    EXPECT_EQ(precise_timers_next_event(), precise_no_event);   // the device carries it
}

// A callback that re-arms in the past and takes 1 ms of time on each run.
int stubborn(precise_timer* t) {
    fake_ns += 1'000'000;
    t->expiry_ns = t->soft_expiry_ns = mono_time_ns() - 1;
    return precise_restart;
}

TEST_F(PreciseTest, ThreePassesInThePastSetTheHangAndAGoodInterruptClearsIt) {
    hres_on();
    s64 now = mono_time_ns();
    precise_timer_start(timer(4, stubborn), now + 1000, precise_mode_abs);
    precise_timer_start(timer(5), now + 50'000'000, precise_mode_abs);
    fake_ns += 1000;
    s64 entry = mono_time_ns();
    interrupt();
    precise_cpu_base& cb = this_cpu(precise_cpu_bases);
    EXPECT_EQ(cb.hang_detected, 1u);
    EXPECT_EQ(cb.hangs, 1u);
    EXPECT_EQ(cb.retries, 3u);
    s64 delta = mono_time_ns() - entry;
    EXPECT_EQ(cb.max_hang_time, delta);
    s64 deferred = mono_time_ns() + delta;
    EXPECT_EQ(programmed.back(), deferred);   // forced, delta ahead (below 100 ms)
    // While the hang stands the device keeps that event: removing the first timer does not
    // move it out to the next one (timer 5, 50 ms on), and an earlier start does not
    // reprogram. Moved, the event would hold every start back until timer 5.
    size_t n = programmed.size();
    precise_timer_cancel(&timers[4]);
    EXPECT_EQ(programmed.size(), n);
    precise_timer_start(timer(6), mono_time_ns() + 1000, precise_mode_abs);
    EXPECT_EQ(programmed.size(), n);
    EXPECT_EQ(programmed.back(), deferred);
    fake_ns += u64(deferred - mono_time_ns());   // the deferred event's interrupt
    interrupt();
    EXPECT_EQ(cb.hang_detected, 0u);
    ASSERT_FALSE(fired.empty());
    EXPECT_EQ(fired.back(), 6);
    EXPECT_EQ(programmed.back(), now + 50'000'000);   // timer 5 is next
}

// An expiry already past cannot be programmed: the start leaves the run to the soft
// interrupt and gives back all the base lock took (interrupts and the preemption unit).
TEST_F(PreciseTest, StartInThePastRaisesTheSoftInterruptAndRestoresThePreemptionCount) {
    hres_on();
    this_cpu(irq_stat).deferred_irq_pending_mask = 0;
    s32 count = preempt_count();
    size_t n = programmed.size();
    s64 start = mono_time_ns();
    fake_ns += 2'000'000;
    precise_timer_start(timer(1), start + 1'000'000, precise_mode_abs);
    EXPECT_EQ(preempt_count(), count);
    EXPECT_TRUE(irqs_enabled());
    EXPECT_EQ(programmed.size(), n);
    EXPECT_TRUE(precise_timer_queued(&timers[1]));
    EXPECT_TRUE(deferred_pending() & (1u << deferred_vec_precise_timer));
    this_cpu(irq_stat).deferred_irq_pending_mask = 0;
}

TEST_F(PreciseTest, LowResolutionRunFromTheTick) {
    s64 now = mono_time_ns();
    precise_timer_start(timer(1), now + 15'000'000, precise_mode_abs);
    precise_timer_start(timer(2), now + 25'000'000, precise_mode_abs);
    EXPECT_TRUE(programmed.empty());
    EXPECT_EQ(precise_timers_next_event(), 15'000'000);
    fake_ns += 20'000'000;
    tick_counter_advance_locked(2);   // coarse time at the tick: now + 20 ms
    precise_timers_run_from_tick();
    EXPECT_EQ(fired, (std::vector<int>{1}));
    EXPECT_NEAR(double(precise_timers_next_event()), 5e6, 1.0);   // the tick rounds up by 1 ns
}

int sched_fired;
int sched_routine(precise_timer*) {
    sched_fired++;
    return precise_done;
}

TEST_F(PreciseTest, SchedulerSeamArmsItsZeroedTimer) {
    precise_sched_seams_install();
    precise_timer t{};   // as the run queue holds it: zeroed, routine and expiry filled
    t.routine = sched_routine;
    sched_fired = 0;
    s64 now = mono_time_ns();
    precise_timer_arm(&t, u64(now + 5'000'000), 0);
    EXPECT_TRUE(precise_timer_queued(&t));
    EXPECT_EQ(t.expiry_ns, now + 5'000'000);
    EXPECT_FALSE(precise_clock_hires_active(0));
    fake_ns += 20'000'000;
    tick_counter_advance_locked(2);
    precise_timers_run_from_tick();
    EXPECT_EQ(sched_fired, 1);
    precise_clock_hires_active = nullptr;
    precise_clock_now_ns = nullptr;
    precise_timer_arm = nullptr;
}

// The scheduler's precise tick of a CPU's queue is cancelled when that CPU's start-up is
// called off, when it is about to go down and when it is dead (also during suspend); other
// events leave it armed.
TEST_F(PreciseTest, HotplugEventsCancelTheNamedCpusSchedulerTick) {
    precise_sched_seams_install();
    precise_timer& tick = cpu_run_queue(0)->precise_tick_timer;
    tick.routine = sched_routine;
    const struct {
        unsigned long action;
        int handled;
    } rows[] = {{4, 1}, {5, 1}, {7, 1}, {0x14, 1}, {0x15, 1}, {0x17, 1}, {2, 0}, {3, 0}, {6, 0}, {0x16, 0}};
    for (const auto& r : rows) {
        precise_timer_arm(&tick, u64(mono_time_ns() + 5'000'000), 0);
        ASSERT_TRUE(precise_timer_queued(&tick));
        EXPECT_EQ(precise_tick_cpu_event(nullptr, r.action, nullptr), r.handled) << r.action;
        EXPECT_EQ(precise_timer_queued(&tick), !r.handled) << r.action;
        precise_timer_cancel(&tick);
    }
    precise_clock_hires_active = nullptr;
    precise_clock_now_ns = nullptr;
    precise_timer_arm = nullptr;
}

TEST_F(PreciseTest, RealTimeBasesAndRestartedStarts) {
    precise_timer rel, abs_rt;
    precise_timer_init(&rel, clock_id_realtime, precise_mode_rel);
    precise_timer_init(&abs_rt, clock_id_realtime, precise_mode_abs);
    EXPECT_EQ(rel.base->index, u32(precise_base_monotonic));
    EXPECT_EQ(abs_rt.base->index, u32(precise_base_realtime));
}

// What a timer saw when it fired: which CPU ran it, at what time, on whose base.
struct shot {
    int id, cpu;
    s64 at;
    int base_cpu;
    bool operator==(const shot&) const = default;
};
void PrintTo(const shot& s, std::ostream* os) {
    *os << "{timer " << s.id << " on CPU " << s.cpu << " at " << s.at << ", base of CPU " << s.base_cpu << "}";
}
std::vector<shot> shots;
precise_timer* shot_timers;
int base_cpu_of(const precise_timer* t) {
    for (int c = 0; c < max_cpus; c++)
        if (t->base && t->base->cpu_base == &per_cpu(precise_cpu_bases, c)) return c;
    return -1;
}
int note_shot(precise_timer* t) {
    shots.push_back({int(t - shot_timers), this_cpu_id(), mono_time_ns(), base_cpu_of(t)});
    return precise_done;
}
// Every 3 ms, three times.
int periodic_shot(precise_timer* t) {
    note_shot(t);
    int runs = 0;
    for (const shot& s : shots) runs += s.id == int(t - shot_timers);
    if (runs == 3) return precise_done;
    precise_timer_forward(t, mono_time_ns(), 3'000'000);
    return precise_restart;
}

// CPU 1 goes down with timers on each clock queued, one periodic and one already due whose
// soft interrupt it raised but never ran. The driving CPU takes them over: each fires once
// there, at its own time, the periodic one re-arms there, and the dead base keeps nothing.
// Back online, CPU 1 starts on an empty base that runs its new timers and none of the old.
TEST_F(PreciseTest, DeadCpusTimersFireOnceOnTheDrivingCpuAndItComesBackEmpty) {
    host_cpu_area cpu1(1);
    timers_cpu_init(0);
    timers_cpu_init(1);
    clock_event_unit dev1 = dev;
    tick_device_of(1)->device = &dev1;
    u32 saved_online = cpu_online_word;
    cpu_online_word = 0x3;
    shots.clear();
    shot_timers = timers;
    precise_cpu_base& cb0 = per_cpu(precise_cpu_bases, 0);
    precise_cpu_base& cb1 = per_cpu(precise_cpu_bases, 1);
    hres_on(0);
    hres_on(1);

    cpu1.enter();
    fake_ns += 10'000'000;   // "already due" lies after time 0
    const s64 t0 = mono_time_ns();
    const s64 ms = 1'000'000;
    struct arming {
        int clock;
        u32 mode;
        s64 at;   // relative to t0 on the timer's clock
        precise_timer_fn fn;
    } arms[] = {
        {clock_id_monotonic, precise_mode_abs, -1, note_shot},   // 0: already due
        {clock_id_monotonic, precise_mode_rel, 1 * ms, periodic_shot},   // 1: at 1, 4, 7
        {clock_id_monotonic, precise_mode_abs, 2 * ms, note_shot},
        {clock_id_realtime, precise_mode_abs, 3 * ms, note_shot},
        {clock_id_monotonic, precise_mode_rel, 5 * ms, note_shot},
        {clock_id_boottime, precise_mode_abs, 6 * ms, note_shot},
    };
    const s64 real0 = wall_time_ns(), boot0 = boot_time_ns();
    for (int i = 0; i < 6; i++) {
        const arming& a = arms[i];
        precise_timer_init(&timers[i], a.clock, a.mode);
        timers[i].routine = a.fn;
        s64 origin = a.mode == precise_mode_rel ? 0 : a.clock == clock_id_realtime ? real0
                                                     : a.clock == clock_id_boottime ? boot0 : t0;
        precise_timer_start(&timers[i], origin + a.at, a.mode);
        EXPECT_EQ(base_cpu_of(&timers[i]), 1) << i;
    }
    EXPECT_TRUE(deferred_pending() & (1u << deferred_vec_precise_timer));   // raised for the due one
    // Its own tick timer is its alone: it stops rather than move.
    precise_timer& tick_timer = per_cpu(tick_idle_states, 1).emulation_timer;
    precise_timer_init(&tick_timer, clock_id_monotonic, precise_mode_abs);
    tick_timer.routine = note_shot;
    precise_timer_start(&tick_timer, t0 + 4 * ms + 500, precise_mode_abs);
    // So is the scheduler's precise tick of its queue, which the dead event cancels first.
    precise_sched_seams_install();
    precise_timer& sched_tick = cpu_run_queue(1)->precise_tick_timer;
    sched_tick.routine = note_shot;
    precise_timer_arm(&sched_tick, u64(t0 + 3 * ms + 500), 0);
    EXPECT_EQ(base_cpu_of(&sched_tick), 1);

    host_set_current_cpu(0);
    cpu_online_word = 0x1;
    this_cpu(irq_stat).deferred_irq_pending_mask = 0;
    EXPECT_EQ(precise_tick_cpu_event(nullptr, cpu_event_dead, reinterpret_cast<void*>(uptr(1))), 1);
    cpu_dead_take_over(1);
    EXPECT_EQ(cb1.active_bases, 0u);
    for (const precise_clock_base& b : cb1.clock_base) {
        EXPECT_EQ(b.first, nullptr);
        EXPECT_EQ(b.queue.node, nullptr);
    }
    for (int i = 0; i < 6; i++) {
        EXPECT_TRUE(precise_timer_queued(&timers[i])) << i;
        EXPECT_EQ(base_cpu_of(&timers[i]), 0) << i;
    }
    EXPECT_FALSE(precise_timer_queued(&tick_timer));
    EXPECT_FALSE(precise_timer_queued(&sched_tick));
    // The due one runs here now, from the soft interrupt raised for it.
    EXPECT_TRUE(deferred_pending() & (1u << deferred_vec_precise_timer));
    EXPECT_EQ(cb0.next_event, t0 - 1);
    this_cpu(irq_stat).deferred_irq_pending_mask = 0;
    precise_timer_vector_handler();
    // Then the device follows each expiry in turn.
    while (cb0.next_event <= t0 + 20 * ms) {
        fake_ns += u64(cb0.next_event - mono_time_ns());
        interrupt();
    }
    const std::vector<shot> want = {
        {0, 0, t0, 0},          {1, 0, t0 + 1 * ms, 0}, {2, 0, t0 + 2 * ms, 0}, {3, 0, t0 + 3 * ms, 0},
        {1, 0, t0 + 4 * ms, 0}, {4, 0, t0 + 5 * ms, 0}, {5, 0, t0 + 6 * ms, 0}, {1, 0, t0 + 7 * ms, 0},
    };
    EXPECT_EQ(shots, want);
    for (int i = 0; i < 6; i++) EXPECT_FALSE(precise_timer_queued(&timers[i])) << i;
    EXPECT_EQ(cb0.next_event, precise_no_event);

    // Back online: an old timer started there moves onto its base, a new one is made there.
    cpu_online_word = 0x3;
    timers_cpu_return(1);
    EXPECT_EQ(cb1.hres_active, 0u);
    cpu1.enter();
    hres_on(1);   // as its tick layer switches it on again
    shots.clear();
    const s64 t1 = mono_time_ns();
    precise_timer_start(&timers[2], 2 * ms, precise_mode_rel);
    precise_timer_init(&timers[6], clock_id_monotonic, precise_mode_abs);
    timers[6].routine = note_shot;
    precise_timer_start(&timers[6], t1 + 1 * ms, precise_mode_abs);
    EXPECT_EQ(cb1.next_event, t1 + 1 * ms);
    while (cb1.next_event != precise_no_event) {
        fake_ns += u64(cb1.next_event - mono_time_ns());
        interrupt(&dev1);
    }
    EXPECT_EQ(shots, (std::vector<shot>{{6, 1, t1 + 1 * ms, 1}, {2, 1, t1 + 2 * ms, 1}}));
    EXPECT_EQ(cb0.active_bases, 0u);

    host_set_current_cpu(0);
    precise_clock_hires_active = nullptr;
    precise_clock_now_ns = nullptr;
    precise_timer_arm = nullptr;
    precise_timer_disarm = nullptr;
    tick_device_of(1)->device = nullptr;
    cpu_online_word = saved_online;
    per_cpu(irq_stat, 1).deferred_irq_pending_mask = 0;
    this_cpu(irq_stat).deferred_irq_pending_mask = 0;
}

TEST(PreciseArithmetic, ForwardAndSaturation) {
    EXPECT_EQ(time_add_saturating(precise_time_max - 1, 5), precise_time_max);
    EXPECT_EQ(time_add_saturating(0x7fffffffffffffffll, 1), precise_time_max);
    EXPECT_EQ(time_add_saturating(3, 4), 7);
    precise_cpu_base_init(0);
    precise_timer t;
    precise_timer_init(&t, clock_id_monotonic, precise_mode_abs);
    t.expiry_ns = t.soft_expiry_ns = 1000;
    EXPECT_EQ(precise_timer_forward(&t, 999, 100), 0u);   // before the expiry: nothing
    EXPECT_EQ(t.expiry_ns, 1000);
    t.base->resolution = 1;
    EXPECT_EQ(precise_timer_forward(&t, 1350, 100), 4u);  // 3.5 intervals past
    EXPECT_EQ(t.expiry_ns, 1400);
    t.base->resolution = 500;                               // an interval below the resolution
    EXPECT_EQ(precise_timer_forward(&t, 1400, 100), 1u);
    EXPECT_EQ(t.expiry_ns, 1900);
}

TEST(ShortSleep, MicrosecondRangesInSixtyFourBits) {
    struct row {
        u32 min, max;
        u64 expiry, slack;
    } rows[] = {
        {100, 200, 100'000, 100'000},
        {4'294'968, 4'294'969, 4'294'968'000ull, 1000},   // 32-bit products would wrap here
        {500, 100, 500'000, 0},                          // backwards: no slack
        {0xffffffffu, 0xffffffffu, 0xffffffffull * 1000, 0},
    };
    for (const row& r : rows) {
        sleep_range_ns got = sleep_us_range_ns(r.min, r.max);
        EXPECT_EQ(got.expiry, r.expiry) << r.min;
        EXPECT_EQ(got.slack, r.slack) << r.min;
    }
}

}  // namespace
}  // namespace kern
