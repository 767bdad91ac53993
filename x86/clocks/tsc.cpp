// The time-stamp counter: calibration against PIT channel 2, the scheduler clock and the
// clock source.
#include "x86/clocks/tsc.h"

#include "base/delay.h"
#include "base/hw.h"
#include "base/log.h"
#include "irq_time/time/clock_source.h"
#include "irq_time/time/tick.h"
#include "sched/core/clock.h"
#include "sched/waits/completion.h"
#include "sched/work/work_queue.h"

namespace kern {

u32 tsc_clock_khz;
u32 tsc_unusable = 1;
u32 tsc_marked_unstable;
KERN_PERCPU(u32, tsc_ns_scale);
KERN_PERCPU(u64, tsc_ns_offset);

clock_source_record tsc_clock_source = {
    .read = tsc_clocksource_read,
    .last_cycle = 0,
    .mask = ~0ull,
    .multiplier = 0,
    .shift = 0,
    .max_idle_ns = 0,
    .max_adjustment = 0,
    .name = "tsc",
    .link = {nullptr, nullptr},
    .rating = 300,
    .enable = nullptr,
    .disable = nullptr,
    // No counter here is continuous enough to check it against, so it is not watched.
    .flags = clock_source_continuous,
    .suspend = nullptr,
    .resume = tsc_clocksource_resume,
    .watchdog_link = {nullptr, nullptr},
    .watchdog_clock_sample = 0,
    .watchdog_reference_sample = 0,
};

namespace {

constexpr u64 disturbance_cycles = 50000;
constexpr u64 no_sample = ~0ull;

// Two reads close together, or all ones when something (an SMI) kept striking between them.
u64 tsc_read_checked() {
    for (int i = 0; i < 5; i++) {
        u64 a = tsc_read();
        u64 b = tsc_read();
        if (b - a <= disturbance_cycles) return b;
    }
    return no_sample;
}

void pit_channel2_start(u8 lo, u8 hi) {
    port_out8(0x61, u8((port_in8(0x61) & ~0x03) | 0x01));
    port_out8(0x43, 0xb0);
    port_out8(0x42, lo);
    port_out8(0x42, hi);
}

// Waits while the count's high byte is `value`, sampling the counter at every read. False
// when the byte changed too soon (fewer than 6 reads) or never (50,000 reads).
bool pit_wait_high(u8 value, u64* tsc, u64* delta) {
    u64 prev = tsc_read(), now = prev;
    int count = 0;
    for (; count < 50000; count++) {
        port_in8(0x42);
        u8 hi = port_in8(0x42);
        prev = now;
        now = tsc_read();
        if (hi != value) break;
    }
    *delta = now - prev;
    *tsc = now;
    return count >= 6 && count < 50000;
}

}  // namespace

u32 tsc_calibrate_quick() {
    u32 f = irq_save();
    pit_channel2_start(0xff, 0xff);
    port_in8(0x42);
    port_in8(0x42);
    u64 start, d1, t, d2;
    u32 khz = 0;
    if (pit_wait_high(0xff, &start, &d1)) {
        for (u32 i = 1; i < 234; i++) {
            if (!pit_wait_high(u8(0xff - i), &t, &d2)) break;
            if (d1 + d2 >= (t - start) >> 11) continue;
            port_in8(0x42);
            if (port_in8(0x42) != u8(0xfe - i)) break;
            khz = u32((t - start) * pit_input_hz / (u64(i) * 256000));
            break;
        }
    }
    irq_restore(f);
    if (khz) log_printf(KERN_INFO "TSC: %u.%03u MHz by quick PIT calibration\n", khz / 1000, khz % 1000);
    else log_printf(KERN_INFO "TSC: quick PIT calibration failed\n");
    return khz;
}

u32 tsc_calibrate_slow() {
    u64 best = no_sample;
    for (int pass = 0; pass < 3; pass++) {
        u32 f = irq_save();
        tsc_read_checked();
        pit_channel2_start(0x9b, 0x2e);   // 11,931 counts: 10 ms
        u64 t1 = tsc_read(), last = t1;
        u64 dmin = ~0ull, dmax = 0;
        u32 reads = 0;
        while (!(port_in8(0x61) & 0x20)) {
            u64 now = tsc_read();
            u64 d = now - last;
            if (d < dmin) dmin = d;
            if (d > dmax) dmax = d;
            last = now;
            reads++;
        }
        u64 value = (reads >= 1000 && dmax <= 10 * dmin) ? (last - t1) / 10 : no_sample;
        tsc_read_checked();
        irq_restore(f);
        if (value < best) best = value;
    }
    if (best == no_sample) {
        // The tick-based clock serves then; a busy emulator host can spoil every pass.
        log_printf(KERN_INFO "TSC: PIT calibration failed; no reference clock\n");
        return 0;
    }
    log_printf(KERN_INFO "TSC: %u.%03u MHz by PIT calibration\n", u32(best) / 1000, u32(best) % 1000);
    return u32(best);
}

u32 tsc_calibrate() {
    u32 khz = tsc_calibrate_quick();
    return khz ? khz : tsc_calibrate_slow();
}

u64 tsc_read_raw() { return tsc_read(); }

u64 tsc_sched_clock_ns() {
    if (tsc_unusable) return tick_based_clock_ns_at(tick_count_read(), tick_count_start);
    return tsc_cycles_to_ns(tsc_read(), this_cpu(tsc_ns_scale), this_cpu(tsc_ns_offset));
}

void tsc_rescale_cpu(u32 khz, int cpu) {
    u32 f = irq_save();
    clock_idle_sleep_note();
    u64 c = tsc_read();
    u64 now = tsc_cycles_to_ns(c, this_cpu(tsc_ns_scale), this_cpu(tsc_ns_offset));
    if (khz) {
        u32 scale = 1024000000u / khz;
        per_cpu(tsc_ns_scale, cpu) = scale;
        // The clock's own formula at this instant, so that it does not jump.
        per_cpu(tsc_ns_offset, cpu) = now - tsc_cycles_to_ns(c, scale, 0);
    }
    clock_idle_wake_note();
    irq_restore(f);
}

void tsc_mark_unstable(const char* reason) {
    if (__atomic_exchange_n(&tsc_marked_unstable, 1u, __ATOMIC_SEQ_CST)) return;
    scheduler_clock_stable = 0;
    log_printf(KERN_INFO "TSC marked unstable: %s\n", reason);
    if (tsc_clock_source.multiplier) {
        clock_source_flag_unstable(&tsc_clock_source);
    } else {
        tsc_clock_source.flags |= clock_source_unstable;
        tsc_clock_source.rating = 0;
    }
}

u32 tsc_marked_unstable_get() { return tsc_marked_unstable; }

u64 tsc_clocksource_read(clock_source_record* cs) {
    u64 v = tsc_read();
    return v < cs->last_cycle ? cs->last_cycle : v;
}

void tsc_clocksource_resume(clock_source_record* cs) { cs->last_cycle = 0; }

void tsc_boot_setup() {
    u32 khz = tsc_calibrate();
    if (!khz) return;   // the counter stays unusable; the tick-based clock goes on
    tsc_clock_khz = khz;
    __atomic_store_n(&tsc_khz, khz, __ATOMIC_RELAXED);
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        // Every CPU counts from the same reset, so one offset serves all: 0 ns now.
        u64 c = tsc_read();
        per_cpu(tsc_ns_scale, cpu) = 1024000000u / khz;
        per_cpu(tsc_ns_offset, cpu) = -tsc_cycles_to_ns(c, 1024000000u / khz, 0);
    }
    tsc_unusable = 0;
}

namespace {

delayed_work_item tsc_refine_item = DELAYED_WORK_INIT(tsc_refine_work);
completion_record tsc_registered = COMPLETION_INIT(tsc_registered);
u32 tsc_refine_queued, tsc_refine_runs;
u64 tsc_refine_sample, tsc_refine_reference;

}  // namespace

// Registration waits a second after start-up, when a reference clock would let the rate be
// measured over a longer span; without one the calibrated rate stands.
void tsc_refine_work(work_item*) {
    if (!tsc_marked_unstable && tsc_refine_runs++ == 0) {
        system_work_enqueue_delayed(&tsc_refine_item, 100);
        tsc_refine_sample = tsc_read_checked();
        tsc_refine_reference = 0;  // no reference clock on this system
        return;
    }
    clock_source_add_with_freq(&tsc_clock_source, 1000, tsc_clock_khz);
    completion_signal_all(&tsc_registered);
}

void tsc_clock_source_register() {
    if (tsc_unusable || !tsc_clock_khz) return;
    tsc_refine_queued = 1;
    system_work_enqueue_delayed(&tsc_refine_item, 0);
}

void tsc_clock_source_wait() {
    if (tsc_refine_queued) completion_wait(&tsc_registered);
}

}  // namespace kern
