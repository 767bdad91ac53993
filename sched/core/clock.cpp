// The filtered per-CPU scheduler clock.
#include "sched/core/clock.h"

#include "base/hw.h"
#include "base/log.h"
#include "irq_time/time/tick.h"

namespace kern {

// Builds a per-CPU nanosecond clock by adding the raw clock's advance since the last tick to the
// monotonic time taken at that tick. Each result is clamped and published in last_value by
// compare-and-swap, since other CPUs may update it too. The tick and idle wake-up renew the base
// pair. Until filtered_clock_init has run, reads give 0, unless the stable flag sends them
// straight to the raw clock.
KERN_PERCPU(filtered_clock_record, filtered_clock);
u32 scheduler_clock_stable;
u32 filtered_clock_running;
u64 (*sched_raw_clock_ns)() = tick_based_clock_ns;
u64 (*sched_mono_time_ns)() = tick_based_clock_ns;

namespace {

// The signed difference keeps the order right across a 64-bit wrap, while the values are less than
// 2^63 apart.
inline s64 diff(u64 a, u64 b) { return s64(a - b); }
inline u64 later(u64 a, u64 b) { return diff(a, b) > 0 ? a : b; }
inline u64 earlier(u64 a, u64 b) { return diff(a, b) < 0 ? a : b; }
#if KERN_IMAGE
// cmpxchg8b directly: the compiler's 8-byte atomic library calls are not needed for this.
inline bool cas64(u64* p, u64 old, u64 val) {
    bool ok;
    asm volatile("lock cmpxchg8b %1"
                 : "=@ccz"(ok), "+m"(*p), "+A"(old)
                 : "b"(u32(val)), "c"(u32(val >> 32))
                 : "memory");
    return ok;
}
inline u64 load64(u64* p) {
    u64 v = 0;
    asm volatile("lock cmpxchg8b %0" : "+m"(*p), "+A"(v) : "b"(0), "c"(0) : "memory", "cc");
    return v;   // equal: 0 written back over 0; else edx:eax holds *p
}
#else
inline u64 load64(u64* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline bool cas64(u64* p, u64 old, u64 val) {
    return __atomic_compare_exchange_n(p, &old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}
#endif

bool irq_on_warned;
void warn_if_irqs_on() {
    if (irqs_enabled() && !irq_on_warned) {
        irq_on_warned = true;
        log_printf(KERN_WARNING "scheduler clock read with interrupts on\n");
        dump_call_stack();
    }
}

}  // namespace

u64 tick_based_clock_ns() { return tick_based_clock_ns_at(tick_count_read(), tick_count_start); }

u64 clock_percpu_update(filtered_clock_record* rec, u64 raw_now) {
    for (;;) {
        u64 old = load64(&rec->last_value);
        s64 delta = diff(raw_now, rec->raw_at_tick);
        // A raw clock behind its tick reading counts as no advance.
        if (delta < 0) delta = 0;
        u64 value = rec->mono_at_tick + u64(delta);
        u64 lo = later(rec->mono_at_tick, old);
        // The upper bound is never below old, so the clock can stall but not step back. With base
        // 1000, old 1500 and an advance of 200, 1200 is raised to 1500.
        u64 hi = later(old, rec->mono_at_tick + clock_clamp_window_ns);
        value = earlier(later(value, lo), hi);
        if (cas64(&rec->last_value, old, value)) return value;
    }
}

u64 clock_cpu_ns_raw(int cpu) {
    warn_if_irqs_on();
    if (scheduler_clock_stable) return sched_raw_clock_ns();
    if (!filtered_clock_running) return 0;
    filtered_clock_record* mine = this_cpu_ptr(&filtered_clock);
    if (cpu == this_cpu_id()) return clock_percpu_update(mine, sched_raw_clock_ns());
    filtered_clock_record* other = per_cpu_ptr(&filtered_clock, cpu);
    // Whichever clock lags is pulled up to the other: 500 here and 700 there sets ours to 700. A
    // failed swap means a value moved, so both are read again.
    for (;;) {
        u64 my = clock_percpu_update(mine, sched_raw_clock_ns());
        u64 theirs = load64(&other->last_value);
        if (diff(theirs, my) < 0) {
            if (cas64(&other->last_value, theirs, my)) return my;
        } else if (cas64(&mine->last_value, my, theirs)) {
            return theirs;
        }
    }
}

u64 clock_cpu_ns(int cpu) {
    irq_guard g;
    return clock_cpu_ns_raw(cpu);
}

u64 clock_local_ns() {
    // Interrupts go off before the CPU number is read, so it still names this CPU during the
    // update.
    irq_guard g;
    return clock_cpu_ns_raw(this_cpu_id());
}

void clock_on_tick() {
    if (scheduler_clock_stable || !filtered_clock_running) return;
    warn_if_irqs_on();
    filtered_clock_record* rec = this_cpu_ptr(&filtered_clock);
    rec->mono_at_tick = sched_mono_time_ns();
    rec->raw_at_tick = sched_raw_clock_ns();
    clock_percpu_update(rec, rec->raw_at_tick);
}

// Called only for its side effect of bringing last_value up to date.
void clock_idle_sleep_note() { clock_local_ns(); }

void clock_idle_wake_note() {
    // Time keeping is never suspended before its own subsystem exists.
    irq_guard g;
    clock_on_tick();
}

void filtered_clock_init() {
    u64 now = sched_mono_time_ns();
    for (int cpu = 0; cpu < max_cpus; ++cpu) {
        filtered_clock_record* rec = per_cpu_ptr(&filtered_clock, cpu);
        // Until a CPU's first tick the whole raw count is the advance, and the clamp limits it to
        // one window past now.
        rec->raw_at_tick = 0;
        rec->mono_at_tick = now;
        for (u64 o = load64(&rec->last_value); !cas64(&rec->last_value, o, now);) o = load64(&rec->last_value);
    }
    // Release order makes the filled records visible no later than the flag.
    __atomic_store_n(&filtered_clock_running, 1u, __ATOMIC_RELEASE);
}

}  // namespace kern
