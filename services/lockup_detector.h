#pragma once
// The lockup detectors. Each CPU runs a watchdog thread at the highest real-time priority and
// a precise timer: the thread stamps the time whenever it runs, and the timer reports a soft
// lockup when the stamp is older than twice the threshold (the CPU did not schedule). A
// counter overflow in non-maskable interrupt context reports a hard lockup when the timer
// has not ticked since the previous overflow (the CPU is stuck with interrupts off). Code
// that keeps a CPU busy for long on purpose touches the detectors to restart the measure.
//
//   timer (every 2 x threshold / 5)       thread (FIFO 99)       counter (every threshold)
//   ticks++, wake thread ---------------> stamp = now >> 30
//   now - stamp > 2 x threshold: soft                            ticks unchanged: hard
#include "base/percpu.h"
#include "base/types.h"
#include "irq_time/timers/precise_timer.h"
#include "trace/perf/pmc.h"

namespace kern {

struct register_frame;
struct task_record;
struct tunable_entry;

struct lockup_watch_cpu {
    u32 soft_stamp;         // 0: touched, start afresh; else the CPU's clock in ns >> 30
    u8 soft_resync;         // resynchronise the scheduler clock at the next timer tick
    u8 hard_touched;
    u8 soft_warned;         // one report per episode
    u8 hard_warned;
    u32 timer_ticks;
    u32 timer_ticks_saved;  // at the last counter overflow
    task_record* thread;
    pmc_event* counter;
    precise_timer timer;
};
// Indexed by CPU, outside the per-CPU areas: a CPU brought up later starts from a copy of the
// boot CPU's area, which would hand it the boot CPU's thread.
extern lockup_watch_cpu lockup_watch[max_cpus];

// Settings (the tunables kernel/watchdog and kernel/watchdog_thresh, and the two panics).
extern s32 watchdog_enabled;
extern s32 watchdog_threshold;   // seconds
extern s32 soft_lockup_panic;
extern s32 hard_lockup_panic;
constexpr s32 watchdog_threshold_most = 60;
extern pmc_attributes watchdog_counter_attr;
// The clock the soft-lockup measure reads (the CPU's scheduler clock; tests put in a fake).
extern u64 (*lockup_clock_ns)();

inline s64 lockup_sample_period_ns() { return s64(watchdog_threshold) * 400'000'000; }

// Restarts this CPU's soft-lockup watch (the next check starts afresh).
void soft_lockup_touch();
// The same, and the scheduler clock is resynchronised first (after a long stop of the clock).
void soft_lockup_touch_sync();
// Restarts the soft-lockup watch of every online CPU.
void soft_lockup_touch_all();
// Restarts every lockup watch of this CPU and the hard-lockup watch of every CPU (a long wait
// with interrupts off is not a lockup).
void lockup_detectors_touch();
void soft_lockup_stamp_now();

// The timer's callback, on its own CPU: one tick of the measure, then the next expiry.
int lockup_watchdog_timer(precise_timer* timer);
void lockup_watchdog_tick();
// The counter's overflow callback, in non-maskable interrupt context: takes no locks.
void hard_lockup_check(pmc_event* event, void* sample, register_frame* frame);
int lockup_watchdog_thread(void* data);

// Starts the CPU's detectors: 0, or the counter's error (the soft-lockup watch runs without
// a counter); a thread that cannot be made is an error only when the counter came up.
int lockup_watchdog_cpu_start(int cpu);
// Start-up, once every CPU is up: the watch of each (CPUs coming later start their own).
void lockup_watchdogs_start();
void lockup_watchdog_cpu_stop(int cpu);
void hard_lockup_event_release(int cpu);
extern tunable_entry watchdog_table[];
int lockup_watchdog_settings_write(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);

}  // namespace kern
