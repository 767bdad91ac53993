// The tick, timers and clocks on four CPUs. Bounds that the emulator guarantees hold in every
// boot (a timer never fires early, a sleep never ends before its time); the rates against the
// PIT and the upper bounds are judged only in the timing boot, whose guest time follows
// executed instructions, where host load cannot stretch one device's time against another's.
#include "base/hw.h"
#include "base/image_test.h"
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "core/system_thread.h"
#include "core/task_life.h"
#include "core/task_record.h"
#include "irq_time/clock_source.h"
#include "irq_time/nanosleep.h"
#include "irq_time/precise_timer.h"
#include "irq_time/short_sleep.h"
#include "irq_time/tick.h"
#include "irq_time/tick_layer.h"
#include "irq_time/tick_periodic.h"
#include "irq_time/timekeeping.h"
#include "irq_time/wheel_timer.h"
#include "sched/completion.h"
#include "sched/run_queue.h"
#include "x86/apic.h"
#include "x86/boot_params.h"
#include "x86/irq_stat.h"
#include "x86/thread.h"
#include "x86/tsc.h"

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
