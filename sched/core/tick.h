#pragma once
// The scheduler's side of time: the periodic tick, the load history, the precise preemption
// tick, the preemption points called from outside the scheduler core and the feature switches.
#include "base/types.h"

namespace kern {

struct run_queue;
struct precise_timer;
struct spinlock;
struct notify_block;
struct task_record;
struct cross_call_record;

constexpr int load_history_len = 5;
constexpr u32 load_sample_interval = 501;   // ticks between load-average samples

extern u32 time_avg_ms;
extern s32 load_active_total;

// The decay factors of load-history entry i (1..4) for 2^j missed ticks, 7-bit fixed point,
// and the missed-tick count after which the entry restarts from 0.
extern const u8 load_decay_factor[load_history_len][8];
extern const u32 load_decay_zero_after[load_history_len];
u32 load_history_decay(u32 load, u32 missed, int i);

void sched_periodic_tick();
// Charges one tick to the running task (user_tick 1: the tick interrupted user mode).
void cpu_time_account_tick(task_record* t, int user_tick);
// Advances the load averages by the given ticks (called by the time-keeping CPU).
void load_averages_update(u32 ticks);
void load_history_update(run_queue* rq);
void nontask_time_decay(run_queue* rq);
u32 this_cpu_load_now();

int sched_yield_call();
void resched_now_preempting();
int lock_break_for_resched(spinlock* lock);

// The precise preemption tick. Until the high-resolution timers exist both seams are empty
// and the tick stays off; the timer code fills them in.
extern bool (*precise_clock_hires_active)(int cpu);
extern u64 (*precise_clock_now_ns)(int cpu);
extern void (*precise_timer_arm)(precise_timer* timer, u64 expiry_ns, u64 slack_ns);
extern void (*precise_timer_disarm)(precise_timer* timer);
// Sends a call to run on another CPU (the cross-CPU calls fill it in).
extern void (*cross_call_send_async)(int cpu, cross_call_record* call);
// Keeps a periodic precise timer armed: forwarded past its clock's now by whole periods and
// started pinned at its soft expiry, until it is queued. Callers hold a lock of their own and
// may hold run-queue locks: the start never wakes a thread.
void period_timer_keep_running(precise_timer* timer, s64 period_ns);
void precise_tick_start(run_queue* rq, u64 delay_ns);
void precise_tick_remote_start(run_queue* rq);
int precise_tick_fire(precise_timer* timer);
int precise_tick_cpu_event(notify_block* block, unsigned long action, void* cpu);

// The address itself, or, while it lies in the lock routines' text, the return address one
// frame up, then two frames up: the first caller outside the locks. `addr` is an address in
// the caller's caller (normally the return address into it).
uptr caller_ip_outside_lock_text(uptr addr);
// The same walk from a given frame (a saved frame pointer followed by a return address),
// following only frames that lie in [stack_lo, stack_hi) and rise.
uptr caller_ip_outside_lock_text_from(uptr addr, const uptr* frame, uptr stack_lo, uptr stack_hi);

// The task-state dump. The letter of a state ("R" running, then by its lowest set bit, "?"
// beyond the table) and the bytes of a task's stack never written are exposed for tests.
char task_state_letter(s32 state);
u32 task_stack_free_bytes(const task_record* t);
void task_print_state(task_record* t);
// Prints every task whose state has a bit of the filter (all for 0).
void tasks_state_dump(u32 state_filter);

// The feature switches: write one name (or its negation) to set (or clear) its bit.
constexpr int sched_feature_count = 16;
extern const char* const scheduler_feature_names[sched_feature_count];
extern const char sched_feature_negation[];
// Returns count, -efault for a bad buffer or -einval for an unknown name.
long sched_features_write(const char* user_buf, u32 count, u64* position);
// Writes the listing into buf (NUL-terminated, truncated to size); returns its length.
u32 sched_features_show(char* buf, u32 size);

}  // namespace kern
