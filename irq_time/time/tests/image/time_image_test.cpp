// The tick, timers and clocks on four CPUs. Bounds that the emulator guarantees hold in every
// boot (a timer never fires early, a sleep never ends before its time); the rates against the
// PIT and the upper bounds are judged only in the timing boot, whose guest time follows
// executed instructions, where host load cannot stretch one device's time against another's.
#include "base/hw.h"
#include "base/image_test.h"
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "irq_time/time/clock_event.h"
#include "irq_time/time/clock_source.h"
#include "irq_time/timers/nanosleep.h"
#include "irq_time/timers/precise_timer.h"
#include "irq_time/timers/short_sleep.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/tick_layer.h"
#include "irq_time/time/tick_periodic.h"
#include "irq_time/time/timekeeping.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/waits/completion.h"
#include "sched/work/cross_call.h"
#include "sched/core/run_queue.h"
#include "x86/interrupts/apic.h"
#include "x86/cpu/boot_params.h"
#include "x86/cpu/idle_loop.h"
#include "x86/entry/irq_stat.h"
#include "x86/clocks/pit_clock_event.h"
#include "x86/task/thread.h"
#include "x86/clocks/tsc.h"

namespace kern {
namespace {

const char* command_line_value(const char* key) {
    size_t len = strnlen(command_line_copy, command_line_copy_size), kl = strlen(key);
    for (size_t i = 0; i + kl <= len; i++)
        if ((i == 0 || command_line_copy[i - 1] == ' ') && !memcmp(command_line_copy + i, key, kl))
            return command_line_copy + i + kl;
    return nullptr;
}

// Waits `periods` times 10 ms measured by PIT channel 2.
void pit_wait_10ms(u32 periods) {
    constexpr u32 latch = pit_input_hz / 100;
    for (u32 i = 0; i < periods; i++) {
        port_out8(0x61, u8((port_in8(0x61) & ~0x02) | 0x01));
        port_out8(0x43, 0xb0);
        port_out8(0x42, u8(latch & 0xff));
        port_out8(0x42, u8(latch >> 8));
        while (!(port_in8(0x61) & 0x20)) cpu_relax();
    }
}

u32 online_count() { return u32(__builtin_popcount(cpu_online_word & 0xf)); }

}  // namespace

// The boot CPU busy-waits on the PIT and ticks from its timer; the other CPUs are idle and
// stop ticking, while the tick count still follows the monotonic time.
static void tick_case(bool strict) {
    irq_enable();
    image_expect_eq(online_count(), 4u);
    bool tsc = clock_source_current == &tsc_clock_source;
    bool hres = tsc && hres_enabled;
    bool lowres_tickless = tsc && !hres_enabled && tickless_enabled;
    for (int c = 0; c < max_cpus; c++) {
        image_expect(tick_device_of(c)->device == &per_cpu(apic_timer_unit, c));
        // With the counter as clock source every CPU runs its precise timers from its one-shot
        // timer, which emulates the tick, or, without precise-timer mode but tickless, programs
        // that timer one tick ahead; without it (a calibration that a busy host spoiled) the
        // timer stays periodic.
        image_expect_eq(per_cpu(apic_timer_unit, c).mode,
                        hres || lowres_tickless ? clock_event_oneshot : clock_event_periodic);
        image_expect_eq(per_cpu(precise_cpu_bases, c).hres_active, hres ? 1u : 0u);
        image_expect_eq(tick_idle_state_of(c)->tickless_mode,
                        hres ? tickless_highres : lowres_tickless ? tickless_lowres : tickless_inactive);
    }
    u32 before[max_cpus];
    for (int c = 0; c < max_cpus; c++) before[c] = per_cpu(irq_stat, c).apic_timer_irqs;
    u64 t0 = tick_count_read();
    s64 m0 = mono_time_ns();
    pit_wait_10ms(30);
    u64 ticks = tick_count_read() - t0;
    s64 dm = mono_time_ns() - m0;
    u32 got[max_cpus];
    for (int c = 0; c < max_cpus; c++) got[c] = per_cpu(irq_stat, c).apic_timer_irqs - before[c];
    image_expect(got[0] > 0);
    image_expect(ticks > 0);
    // In either tickless mode the idle CPUs have stopped their tick at some point.
    if ((hres || lowres_tickless) && tickless_enabled) {
        u32 stopped = 0;
        for (int c = 0; c < max_cpus; c++)
            if (c != this_cpu_id() && tick_idle_state_of(c)->idle_sleeps) stopped++;
        image_expect(stopped > 0);
    }
    if (!strict) return;
    // The count follows the monotonic clock, and the busy CPU ticks at the tick rate.
    s64 drift = s64(ticks) * 10'000'000 - dm;
    if (drift < -20'000'000 || drift > 20'000'000) image_test_fail_values(__FILE__, __LINE__, "ticks vs ns", ticks, u64(dm));
    if (got[0] + 2 < ticks || got[0] > ticks + 2)
        image_test_fail_values(__FILE__, __LINE__, "busy CPU's timer interrupts vs ticks", got[0], ticks);
    for (int c = 1; c < max_cpus && (hres || lowres_tickless) && tickless_enabled; c++)
        if (got[c] * 4 > ticks) image_test_fail_values(__FILE__, __LINE__, "an idle CPU's timer interrupts", got[c], ticks);
}
KERN_IMAGE_TEST(busy_cpu_ticks_from_its_apic_timer_idle_cpus_stop) { tick_case(false); }
KERN_IMAGE_TIMING_TEST(busy_cpu_ticks_at_the_tick_rate_idle_cpus_stop) { tick_case(true); }

KERN_IMAGE_TIMING_TEST(tick_count_and_monotonic_time_follow_the_pit) {
    irq_enable();
    image_expect(clock_source_current == &tsc_clock_source);
    u64 t0 = tick_count_read();
    s64 m0 = mono_time_ns();
    u64 c0 = tsc_read();
    pit_wait_10ms(50);
    u64 dt = tick_count_read() - t0;
    s64 dm = mono_time_ns() - m0;
    u64 dc = tsc_read() - c0;
    if (dt < 49 || dt > 51) image_test_fail_values(__FILE__, __LINE__, "ticks in 500 ms", dt, 50);
    if (dm < 490'000'000 || dm > 510'000'000)
        image_test_fail_values(__FILE__, __LINE__, "monotonic ns in 500 ms", u64(dm), 500'000'000);
    // The calibrated counter rate against the same PIT, within 1%.
    u64 khz = dc / 500;
    if (khz * 100 < u64(tsc_clock_khz) * 99 || khz * 100 > u64(tsc_clock_khz) * 101)
        image_test_fail_values(__FILE__, __LINE__, "counter kHz", khz, tsc_clock_khz);
}

namespace {

struct fired_note {
    wheel_timer timer;
    volatile s32 cpu;
    volatile u32 at;
};
fired_note notes[max_cpus];

void note_fired(u32 i) {
    notes[i].at = u32(tick_count);
    __atomic_store_n(&notes[i].cpu, s32(this_cpu_id()), __ATOMIC_RELEASE);
}

}  // namespace

static void wheel_case(bool strict) {
    irq_enable();
    u32 expiry[max_cpus];
    for (int c = 0; c < max_cpus; c++) {
        notes[c].cpu = -1;
        notes[c].timer.callback = note_fired;
        notes[c].timer.data = u32(c);
        wheel_timer_init(&notes[c].timer);
        expiry[c] = u32(tick_count_read()) + 3 + u32(c) * 2;
        notes[c].timer.expiry = expiry[c];
        timer_add_on_cpu(&notes[c].timer, c);
    }
    // A busy host may hold a virtual CPU back for a while: wait up to 10 s for all of them.
    for (int waited = 0; waited < 1000; waited++) {
        bool all = true;
        for (int c = 0; c < max_cpus; c++) all = all && __atomic_load_n(&notes[c].cpu, __ATOMIC_ACQUIRE) >= 0;
        if (all && waited >= 20) break;
        sleep_timeout_uninterruptible(1);
    }
    for (int c = 0; c < max_cpus; c++) {
        image_expect_eq(__atomic_load_n(&notes[c].cpu, __ATOMIC_ACQUIRE), c);
        image_expect(s32(notes[c].at - expiry[c]) >= 0);
        if (strict) image_expect(s32(notes[c].at - expiry[c]) <= 1);
        timer_cancel_sync(&notes[c].timer);
    }
}
KERN_IMAGE_TEST(wheel_timers_fire_on_their_cpu_never_early) { wheel_case(false); }
KERN_IMAGE_TIMING_TEST(wheel_timers_fire_at_most_a_tick_late) { wheel_case(true); }

namespace {

struct sleeper_state {
    volatile long left;
    volatile u32 asleep;
    completion_record done;
};
sleeper_state sleeper;

void long_sleeper(void*) {
    __atomic_store_n(&sleeper.asleep, 1u, __ATOMIC_RELEASE);
    sleeper.left = sleep_timeout_interruptible(1000);
    completion_signal(&sleeper.done);
}

}  // namespace

static void sleep_case(bool strict) {
    irq_enable();
    u64 t0 = tick_count_read();
    image_expect_eq(sleep_timeout_interruptible(10), 0);
    u64 slept = tick_count_read() - t0;
    image_expect(slept >= 10);
    if (strict) image_expect(slept <= 12);

    completion_init(&sleeper.done);
    sleeper.asleep = 0;
    sleeper.left = -1;
    task_record* t = system_thread_run(long_sleeper, nullptr, "sleeper", -1);
    image_expect(!is_err(t));
    if (is_err(t)) return;
    task_record_get(t);   // it may end and be reaped while it is still being woken
    while (!__atomic_load_n(&sleeper.asleep, __ATOMIC_ACQUIRE)) sleep_timeout_uninterruptible(1);
    sleep_timeout_uninterruptible(5);
    // Woken until it reports: a wake-up that came before it slept finds it running.
    while (__atomic_load_n(&sleeper.left, __ATOMIC_ACQUIRE) == -1) {
        task_try_wake(t, task_interruptible, 0);
        sleep_timeout_uninterruptible(1);
    }
    completion_wait(&sleeper.done);
    task_record_put(t);
    image_expect(sleeper.left > 0 && sleeper.left < 1000);
    if (strict) image_expect(sleeper.left >= 990);
}
KERN_IMAGE_TEST(sleeps_end_on_time_or_early_with_the_rest_when_woken) { sleep_case(false); }
KERN_IMAGE_TIMING_TEST(sleeps_end_within_two_ticks) { sleep_case(true); }

static void nanosleep_case(bool strict) {
    irq_enable();
    thread_record* th = current_thread();
    u32 saved_limit = th->user_address_limit;
    th->user_address_limit = 0xffffffff;   // kernel records stand in for the user's
    time_spec req{0, 20'000'000}, rem{-1, -1};
    s64 m0 = mono_time_ns();
    image_expect_eq(nanosleep_call(&req, &rem), 0);
    s64 slept = mono_time_ns() - m0;
    image_expect(slept >= 20'000'000);
    if (strict) image_expect(slept < 40'000'000);
    time_spec bad[] = {{0, 1'000'000'000}, {-1, 0}, {0, -1}};
    for (auto& b : bad) image_expect_eq(nanosleep_call(&b, nullptr), -22);
    th->user_address_limit = saved_limit;
    image_expect_eq(nanosleep_call(&req, nullptr), -14);   // a kernel address from a user limit
    m0 = mono_time_ns();
    sleep_us_range(3000, 4000);
    image_expect(mono_time_ns() - m0 >= 3'000'000);
    u64 abs = u64(mono_time_ns()) + 5'000'000;
    __atomic_exchange_n(&current_task()->run_state, s32(task_uninterruptible), __ATOMIC_SEQ_CST);
    image_expect_eq(hires_sleep(&abs, hires_mode_absolute), 0);
    image_expect(u64(mono_time_ns()) >= abs);
}
KERN_IMAGE_TEST(nanosecond_sleeps_never_end_early) { nanosleep_case(false); }
KERN_IMAGE_TIMING_TEST(nanosecond_sleeps_end_within_20_ms) { nanosleep_case(true); }

namespace {

// A wheel timer re-armed one tick ahead from its own callback, pinned to the CPU under test.
struct tick_probe {
    wheel_timer timer;
    volatile int cpu;
    volatile u32 rearm;
    volatile u32 fired;
    volatile u32 wrong_cpu;
    volatile u32 early;
    volatile u32 most_late;
};
tick_probe probe;

void probe_fired(u32) {
    u32 now = u32(tick_count_read());
    if (this_cpu_id() != probe.cpu) probe.wrong_cpu = probe.wrong_cpu + 1;
    s32 late = s32(now - probe.timer.expiry);
    if (late < 0) probe.early = probe.early + 1;
    else if (u32(late) > probe.most_late) probe.most_late = u32(late);
    probe.fired = probe.fired + 1;
    if (!__atomic_load_n(&probe.rearm, __ATOMIC_ACQUIRE)) return;
    probe.timer.expiry = now + 1;
    timer_add_on_cpu(&probe.timer, probe.cpu);
}

// The idle routine of the CPU under test wraps the usual one in the deep-idle notices.
idle_routine usual_routine;
volatile int deep_idle_cpu = -1;

void deep_idle_routine() {
    int cpu = this_cpu_id();
    if (cpu != __atomic_load_n(&deep_idle_cpu, __ATOMIC_ACQUIRE)) {
        usual_routine();
        return;
    }
    clock_event_state_notice(clock_event_notice_broadcast_enter, &cpu);
    usual_routine();
    irq_disable();
    clock_event_state_notice(clock_event_notice_broadcast_exit, &cpu);
    irq_enable();
}

// Run on the CPU under test: what an idle driver does for a state that stops the local timer.
void broadcast_force_here(void*) {
    int cpu = this_cpu_id();
    per_cpu(apic_timer_unit, cpu).features |= clock_event_feat_c3stop;
    clock_event_state_notice(clock_event_notice_broadcast_force, &cpu);
}

// Run on the CPU under test: the force lifted, broadcast off, deep idle left (the call
// interrupted it), and the local timer trusted again.
void broadcast_end_here(void*) {
    int cpu = this_cpu_id();
    broadcast_forced = 0;
    clock_event_state_notice(clock_event_notice_broadcast_exit, &cpu);
    clock_event_state_notice(clock_event_notice_broadcast_off, &cpu);
    per_cpu(apic_timer_unit, cpu).features &= ~clock_event_feat_c3stop;
}

struct phase_counts {
    u32 fired, pit_events, apic_irqs, ticks;
};

phase_counts measure(int cpu, u32 periods) {
    u32 f0 = probe.fired, a0 = per_cpu(irq_stat, cpu).apic_timer_irqs;
    u64 p0 = pit_event_unit.events, t0 = tick_count_read();
    pit_wait_10ms(periods);
    return {probe.fired - f0, u32(pit_event_unit.events - p0), per_cpu(irq_stat, cpu).apic_timer_irqs - a0,
            u32(tick_count_read() - t0)};
}

}  // namespace

// One CPU's local timer is treated as stopping in idle and that CPU forces broadcast, its idle
// routine entering and leaving deep idle as an idle driver does; while it idles, a timer
// re-armed every tick keeps firing on it, and only the PIT can have woken it. With the
// broadcast ended, the CPU ticks from its own timer again and the PIT falls silent.
static void forced_broadcast_case(bool strict) {
    irq_enable();
    image_expect(tick_is_broadcast_device(&pit_event_unit));
    image_expect_eq(pit_event_unit.mode, clock_event_shutdown);   // nobody needs it yet
    image_expect_eq(broadcast_mask_get(), 0u);
    int cpu = max_cpus - 1;
    while (cpu > 0 && (cpu == this_cpu_id() || !cpu_is_online(cpu))) cpu--;
    image_expect(cpu != this_cpu_id());
    if (cpu == this_cpu_id()) return;
    clock_event_unit* own = &per_cpu(apic_timer_unit, cpu);
    image_expect(tick_device_of(cpu)->device == own);
    u32 own_mode = own->mode;

    probe.cpu = cpu;
    probe.fired = 0;
    probe.wrong_cpu = 0;
    probe.early = 0;
    probe.most_late = 0;
    probe.rearm = 1;
    wheel_timer_init(&probe.timer);
    probe.timer.callback = probe_fired;
    timer_slack_set(&probe.timer, 0);
    probe.timer.expiry = u32(tick_count_read()) + 1;
    timer_add_on_cpu(&probe.timer, cpu);

    usual_routine = idle_routine_ptr;
    __atomic_store_n(&idle_routine_ptr, &deep_idle_routine, __ATOMIC_SEQ_CST);
    image_expect_eq(cross_call_one_cpu(cpu, broadcast_force_here, nullptr, true), 0);
    __atomic_store_n(&deep_idle_cpu, cpu, __ATOMIC_SEQ_CST);
    image_expect_eq(broadcast_mask_get(), 1u << cpu);
    image_expect(broadcast_forced);
    pit_wait_10ms(2);
    // Channel 0 is in the tick layer's service now: it is lent to nobody.
    image_expect_eq(pit_channel0_borrow(), -16);
    phase_counts forced = measure(cpu, 50);

    __atomic_store_n(&deep_idle_cpu, -1, __ATOMIC_SEQ_CST);
    image_expect_eq(cross_call_one_cpu(cpu, broadcast_end_here, nullptr, true), 0);
    __atomic_store_n(&idle_routine_ptr, usual_routine, __ATOMIC_SEQ_CST);
    image_expect_eq(broadcast_mask_get(), 0u);
    image_expect_eq(broadcast_oneshot_mask_get() & (1u << cpu), 0u);
    image_expect_eq(pit_event_unit.mode, clock_event_shutdown);
    image_expect_eq(own->mode, own_mode);
    pit_wait_10ms(2);
    phase_counts own_timer = measure(cpu, 50);

    __atomic_store_n(&probe.rearm, 0u, __ATOMIC_RELEASE);
    timer_cancel_sync(&probe.timer);
    image_expect_eq(probe.wrong_cpu, 0u);
    image_expect_eq(probe.early, 0u);
    // Forced: the CPU kept ticking (50 expected; a busy host merges some), and its own timer
    // being off in idle, the PIT woke it for its ticks (about once a tick; fewer when the
    // CPU was busy at the time, more in periodic service). Nothing else uses the PIT.
    if (forced.fired < 10) image_test_fail_values(__FILE__, __LINE__, "ticks under broadcast", forced.fired, 50);
    if (forced.pit_events * 4 < forced.fired)
        image_test_fail_values(__FILE__, __LINE__, "PIT interrupts vs ticks", forced.pit_events, forced.fired);
    // Ended: the same ticks from the CPU's own timer, the PIT shut down.
    if (own_timer.fired < 10) image_test_fail_values(__FILE__, __LINE__, "ticks from the own timer", own_timer.fired, 50);
    image_expect_eq(own_timer.pit_events, 0u);
    if (own_timer.apic_irqs * 2 < own_timer.fired)
        image_test_fail_values(__FILE__, __LINE__, "own timer interrupts vs ticks", own_timer.apic_irqs, own_timer.fired);
    image_expect_eq(pit_channel0_borrow(), 0);
    image_expect_eq(pit_channel0_return(), 0);
    if (!strict) return;
    // Each firing at most a tick late, so at least one every two ticks, and the tick count on
    // time throughout.
    if (probe.most_late > 1) image_test_fail_values(__FILE__, __LINE__, "ticks late", probe.most_late, 1);
    const phase_counts phases[] = {forced, own_timer};
    for (const phase_counts& p : phases) {
        if (p.fired < 25) image_test_fail_values(__FILE__, __LINE__, "firings in 500 ms", p.fired, 50);
        if (p.ticks < 49 || p.ticks > 51) image_test_fail_values(__FILE__, __LINE__, "tick count in 500 ms", p.ticks, 50);
    }
}
KERN_IMAGE_TEST(forced_broadcast_keeps_a_cpu_ticking_from_the_pit) { forced_broadcast_case(false); }
KERN_IMAGE_TIMING_TEST(forced_broadcast_ticks_a_cpu_at_the_tick_rate) { forced_broadcast_case(true); }

KERN_IMAGE_TEST(wall_clock_starts_from_the_cmos_date) {
    const char* v = command_line_value("test.rtc=");
    time_spec w;
    wall_time_read(&w);
    s64 boot_wall = time_spec_to_ns(w) - mono_time_ns();
    if (!v) {
        image_expect(w.seconds > 1'600'000'000);   // QEMU's clock follows the host's date
        return;
    }
    u64 expect = 0;
    for (; *v >= '0' && *v <= '9'; v++) expect = expect * 10 + u64(*v - '0');
    s64 d = boot_wall / 1'000'000'000 - s64(expect);
    if (d < -2 || d > 2) image_test_fail_values(__FILE__, __LINE__, "boot wall seconds", u64(boot_wall / 1'000'000'000), expect);
}

}  // namespace kern

namespace kern {

// A wall-clock step reaches every CPU's timers before the step returns: their real-time
// offsets are the new ones at once, not at their next timer soft interrupt.
KERN_IMAGE_TEST(wall_clock_step_updates_every_cpu_before_it_returns) {
    time_spec before;
    wall_time_read(&before);
    time_spec later = {before.seconds + 1000, before.nanoseconds};
    image_expect_eq(wall_time_set(&later), 0);
    s64 here = per_cpu(precise_cpu_bases, this_cpu_id()).clock_base[precise_base_realtime].offset;
    for (int c = 0; c < max_cpus; c++) {
        if (!cpu_is_online(c)) continue;
        s64 there = per_cpu(precise_cpu_bases, c).clock_base[precise_base_realtime].offset;
        if (there != here) image_test_fail_values(__FILE__, __LINE__, "real-time offset of a CPU", u64(there), u64(here));
    }
    time_spec back;
    wall_time_read(&back);
    back.seconds -= 1000;
    image_expect_eq(wall_time_set(&back), 0);
}

}  // namespace kern
