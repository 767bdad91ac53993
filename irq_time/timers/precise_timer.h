#pragma once
// High-resolution timers: 64-bit nanosecond expiries on the monotonic, real-time and boot-time
// clocks, kept per CPU in queues ordered by expiry. In low-resolution mode the tick runs them;
// in high-resolution mode the CPU's tick device is programmed for the first expiry.
#include "base/lib/rbtree.h"
#include "base/percpu.h"
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct precise_timer;
struct precise_clock_base;
struct precise_cpu_base;
struct clock_event_unit;
struct task_record;
using precise_timer_fn = int (*)(precise_timer* timer);

constexpr int precise_done = 0;
constexpr int precise_restart = 1;

struct precise_timer {
    rbtree_node node;         // parent pointing to itself: in no queue
    s64 expiry_ns;            // hard expiry; the queue's order
    s64 soft_expiry_ns;       // earliest firing (expiry minus the slack)
    precise_timer_fn routine;
    precise_clock_base* base; // null while moving between CPUs
    u32 state;                // bit 0 queued, bit 1 callback running
    s32 start_pid;
    uptr start_site;
    char start_name[16];
};
constexpr u32 precise_state_queued = 1;
constexpr u32 precise_state_running = 2;

struct precise_sleeper {
    precise_timer timer;
    task_record* task;        // null once woken
};

// Clock ids.
constexpr int clock_id_realtime = 0;
constexpr int clock_id_monotonic = 1;
constexpr int clock_id_process_cpu = 2;
constexpr int clock_id_thread_cpu = 3;
constexpr int clock_id_boottime = 7;
// Base indexes.
constexpr int precise_base_monotonic = 0;
constexpr int precise_base_realtime = 1;
constexpr int precise_base_boottime = 2;
constexpr int precise_base_count = 3;

// Start modes.
constexpr u32 precise_mode_abs = 0;
constexpr u32 precise_mode_rel = 1;
constexpr u32 precise_mode_pinned = 2;

struct precise_clock_base {
    precise_cpu_base* cpu_base;
    u32 index;
    s32 clock_id;
    rbtree_root queue;
    rbtree_node* first;
    s64 resolution;
    s64 (*get_time)();
    s64 softirq_time;
    s64 offset;
};

struct precise_cpu_base {
    spinlock lock;
    u32 active_bases;
    u32 clock_was_set;
    s64 next_event;
    u32 hres_active;
    u32 hang_detected;
    u32 events;
    u32 retries;
    u32 hangs;
    s64 max_hang_time;
    precise_clock_base clock_base[precise_base_count];
};

extern KERN_PERCPU(precise_cpu_base, precise_cpu_bases);
extern u32 hres_enabled;
constexpr s64 precise_time_max = 2147483647000000000ll;
constexpr s64 precise_no_event = 0x7fffffffffffffffll;
constexpr s64 precise_low_res_ns = 10'000'000;

void precise_cpu_base_init(int cpu);
// A dead CPU's queued timers move onto the calling CPU's bases; the number moved.
u32 precise_timers_adopt(int dead_cpu);
// A returning CPU's bases, kept, back in low-resolution mode.
void precise_cpu_base_restart(int cpu);
s64 time_add_saturating(s64 a, s64 b);

void precise_timer_init(precise_timer* t, int clock_id, u32 mode);
void precise_sleeper_init(precise_sleeper* s, task_record* task);
// The base layer's sleep on a sleeper in the run state the caller set: 0 when the time
// expired, -4 when a signal ended an interruptible sleep.
int precise_sleep_run(precise_sleeper* s, u32 mode, s64 expiry, u64 slack);
int precise_sleeper_wake(precise_timer* t);
int precise_timer_start(precise_timer* t, s64 time, u32 mode);
int precise_timer_start_with_slack(precise_timer* t, s64 time, u32 slack_ns, u32 mode);
int precise_timer_start_core(precise_timer* t, s64 time, u64 slack_ns, u32 mode, bool wakeup);
int precise_timer_try_cancel(precise_timer* t);
int precise_timer_cancel(precise_timer* t);
s64 precise_timer_remaining(precise_timer* t);
// The time of the clock the timer's expiry is kept in: the base's, which for a relative timer
// of the real-time clock is the monotonic one.
s64 precise_timer_clock_now(precise_timer* t);
u64 precise_timer_forward(precise_timer* t, s64 now, s64 interval);
inline bool precise_timer_queued(const precise_timer* t) { return t->state & precise_state_queued; }

// What the tick and the wheel ask of the precise timers.
bool precise_timers_hres_active();
void precise_timers_run_from_tick();
void precise_timers_switch_on();
// Nanoseconds until this CPU's first precise timer; precise_no_event when none (or when the
// CPU is in high-resolution mode, whose device already carries it).
s64 precise_timers_next_event();
void precise_timer_interrupt(clock_event_unit* dev);
void precise_timer_vector_handler();
void precise_clock_retrigger();
// The wall clock was set (now, or from the soft interrupt when called with locks held).
void precise_clock_was_set();
void precise_clock_was_set_later();
void precise_timers_resume();
int precise_clock_resolution_get(int clock_id, s64* ns);
// Gives the scheduler's precise preemption tick its timer operations.
void precise_sched_seams_install();

}  // namespace kern
