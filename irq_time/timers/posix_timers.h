#pragma once
// POSIX clocks by id and the per-process interval timers that signal their expiry.
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "irq_time/timers/precise_timer.h"
#include "irq_time/time/timekeeping.h"
#include "sched/rcu/rcu_head.h"

namespace kern {

struct posix_timer_record;
struct process_signal_record;
struct process_id_record;
struct queued_signal_entry;
struct signal_info_record;
struct restart_record;
struct time_adjust_record;
struct task_record;

struct timer_setting {
    time_spec interval;
    time_spec value;
};
static_assert(sizeof(timer_setting) == 16);

struct signal_event {
    u32 value;
    s32 signal;
    s32 kind;
    s32 thread_id;
    u32 reserved[12];
};
static_assert(sizeof(signal_event) == 64);

constexpr s32 notify_signal = 0, notify_none = 1, notify_thread = 2, notify_thread_id = 4;
constexpr int posix_clock_slots = 16;

struct posix_clock_ops {
    int (*resolution)(int clock, time_spec* out);
    int (*set)(int clock, const time_spec* value);
    int (*get)(int clock, time_spec* out);
    int (*adjust)(int clock, time_adjust_record* record);
    int (*timer_create)(posix_timer_record* timer);
    long (*sleep)(int clock, int flags, const time_spec* request, time_spec* user_remaining);
    long (*sleep_restart)(restart_record* record);
    int (*timer_arm)(posix_timer_record* timer, int flags, const timer_setting* value, timer_setting* old);
    int (*timer_delete)(posix_timer_record* timer);
    void (*timer_read)(posix_timer_record* timer, timer_setting* out);
};

struct posix_timer_record {
    list_node link;
    spinlock lock;
    s32 clock_id;
    s32 timer_id;
    s32 overrun;
    s32 last_overrun;
    u32 requeue_counter;
    s32 kind;
    process_signal_record* owner;
    process_id_record* target;
    queued_signal_entry* entry;
    precise_timer timer;
    s64 interval_ns;
    // The CPU-time part (negative clock ids): sorted-list link, expiry and interval in the
    // clock's unit (ticks, or nanoseconds for scheduler time), the task it samples (a use is
    // held), and the firing mark (1 on a tick's firing list, -1 when an arm met that).
    list_node cpu_link;
    u64 cpu_expiry;
    u64 cpu_interval;
    task_record* cpu_task;
    s32 firing;
    u32 cpu_detached;   // its task went: cpu_expiry holds what was left
    task_record* cpu_sleeper;   // a CPU-time sleep's own timer: woken instead of signalled

    rcu_callback_head free_link;
};

extern const posix_clock_ops cpu_clock_ops;
// The records of clock ids 2 (the caller's process) and 3 (the caller's thread).
extern const posix_clock_ops cpu_clock_process_ops, cpu_clock_thread_ops;
// The CPU-time timer that fires now, and its re-arm after the signal; timer lock held.
void cpu_timer_fire(posix_timer_record* timer);
void cpu_timer_rearm(posix_timer_record* timer);

void posix_clock_register(int clock, const posix_clock_ops* ops);
const posix_clock_ops* posix_clock_of_id(int clock);
int posix_clock_start();
// The timer id table and record cache, built at start-up once the object allocator runs (or
// at the first timer created when it did not yet).
void posix_timer_tables_init();

int posix_timer_create_call(int clock, const signal_event* user_event, s32* user_id);
int posix_timer_settime_call(s32 id, int flags, const timer_setting* user_new, timer_setting* user_old);
int posix_timer_gettime_call(s32 id, timer_setting* user_out);
int posix_timer_overrun_call(s32 id);
int posix_timer_delete_call(s32 id);
void posix_timers_delete_all(process_signal_record* sig);
void posix_timer_rearm_on_signal(signal_info_record* info);
int posix_timer_signal_send(posix_timer_record* timer, u32 stamp);
// An overrun count raised by that many missed periods, held at 0x7fffffff.
s32 posix_timer_overrun_add(s32 overrun, u64 periods);

int clock_settime_call(int clock, const time_spec* user_value);
int clock_gettime_call(int clock, time_spec* user_out);
int clock_getres_call(int clock, time_spec* user_out);
int clock_adjust_call(int clock, time_adjust_record* user_record);
long clock_nanosleep_call(int clock, int flags, const time_spec* user_request, time_spec* user_remaining);
long clock_nanosleep_restart(restart_record* record);

}  // namespace kern
