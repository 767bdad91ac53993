#pragma once
// The records through which processes keep their signal state: the actions and the handler
// table the threads of a process share, and the record those threads share as one process
// (its limits, times, child-wait queue and group exit state).
#include "base/hw.h"
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "core/signals/signal_set.h"
#include "irq_time/timers/precise_timer.h"
#include "sched/waits/mutex.h"
#include "sched/waits/rwsem.h"
#include "sched/waits/wait.h"

namespace kern {

struct task_record;
struct process_id_record;

constexpr int signal_count = 64;
constexpr int sig_hup = 1;
constexpr int sig_int = 2;
constexpr int sig_quit = 3;
constexpr int sig_abrt = 6;
constexpr int sig_usr1 = 10;
constexpr int sig_usr2 = 12;
constexpr int sig_pipe = 13;
constexpr int sig_alrm = 14;
constexpr int sig_term = 15;
constexpr int sig_chld = 17;
constexpr int sig_cont = 18;
constexpr int sig_stop = 19;
constexpr int sig_tstp = 20;
constexpr int sig_ttin = 21;
constexpr int sig_ttou = 22;
constexpr int sig_urg = 23;
constexpr int sig_xcpu = 24;
constexpr int sig_xfsz = 25;
constexpr int sig_vtalrm = 26;
constexpr int sig_prof = 27;
constexpr int sig_winch = 28;
constexpr int sig_sys = 31;
constexpr int sig_realtime_min = 32;

constexpr u64 signal_bit(int sig) { return u64(1) << (sig - 1); }
constexpr u64 signal_classes_ignored = signal_bit(17) | signal_bit(18) | signal_bit(23) | signal_bit(28);
constexpr u64 signal_classes_stop = signal_bit(19) | signal_bit(20) | signal_bit(21) | signal_bit(22);
constexpr u64 signal_classes_core = signal_bit(3) | signal_bit(4) | signal_bit(5) | signal_bit(6) | signal_bit(7) |
                                    signal_bit(8) | signal_bit(11) | signal_bit(24) | signal_bit(25) | signal_bit(31);
constexpr u64 signal_classes_unblockable = signal_bit(9) | signal_bit(19);
constexpr u64 signal_classes_synchronous = signal_bit(4) | signal_bit(5) | signal_bit(7) | signal_bit(8) | signal_bit(11);
// The fixed classes hold classic signals only.
constexpr bool signal_in(u64 cls, int sig) { return sig >= 1 && sig < sig_realtime_min && (cls & signal_bit(sig)); }
constexpr bool signal_is_realtime(int sig) { return sig >= sig_realtime_min; }
constexpr bool signal_number_ok(int sig) { return sig >= 1 && sig <= signal_count; }

// Handler values of an action.
constexpr u32 signal_handler_default = 0;
constexpr u32 signal_handler_ignore = 1;
constexpr u32 signal_handler_kernel = 2;   // handled by the kernel thread itself

// Action flags.
constexpr u32 signal_action_no_stop_notify = 0x1;
constexpr u32 signal_action_no_child_wait = 0x2;
constexpr u32 signal_action_info = 0x4;
constexpr u32 signal_action_own_return = 0x4000000;
constexpr u32 signal_action_on_stack = 0x8000000;
constexpr u32 signal_action_restart = 0x10000000;
constexpr u32 signal_action_no_defer = 0x40000000;
constexpr u32 signal_action_reset = 0x80000000;

struct signal_action {
    u32 handler;
    u32 flags;
    u32 restorer;
    signal_set mask;
};
static_assert(sizeof(signal_action) == 20);

struct signal_handler_table {
    s32 ref_count;   // atomic
    signal_action actions[signal_count];
    spinlock lock;   // always with interrupts off
    wait_head_record signal_file_waiters;
};

// The handler-table lock taken by the running task, from code that runs with interrupts on.
inline void handler_table_lock_irq(signal_handler_table* h) {
    irq_disable();
    spinlock_acquire(&h->lock);
}
inline void handler_table_unlock_irq(signal_handler_table* h) {
    spinlock_release(&h->lock);
    irq_enable();
}

// Process flags.
constexpr u32 process_flag_stopped = 0x1;
constexpr u32 process_flag_continued = 0x2;
constexpr u32 process_flag_group_exit = 0x4;
constexpr u32 process_flag_report_stopped = 0x10;
constexpr u32 process_flag_report_continued = 0x20;
constexpr u32 process_flag_unkillable = 0x40;

// Subreaper byte.
constexpr u8 process_is_subreaper = 0x1;
constexpr u8 process_has_subreaper = 0x2;

// Job-control word of a task: the stop signal in bits 0-15, then the request bits.
constexpr u32 jobctl_signal_mask = 0xffff;
constexpr u32 jobctl_stop_dequeued = 1u << 16;
constexpr u32 jobctl_stop_pending = 1u << 17;
constexpr u32 jobctl_stop_consume = 1u << 18;
constexpr u32 jobctl_trap_stop = 1u << 19;
constexpr u32 jobctl_trap_notify = 1u << 20;
constexpr u32 jobctl_trapping = 1u << 21;
constexpr u32 jobctl_listening = 1u << 22;
constexpr u32 jobctl_pending_mask = jobctl_stop_pending | jobctl_trap_stop | jobctl_trap_notify;

constexpr int resource_limit_entries = 16;

struct resource_limit_pair {
    u32 current;
    u32 maximum;
};

struct cpu_interval_timer {
    u32 expiry;
    u32 interval;
    u32 error;
    u32 interval_error;
};

struct process_signal_record {
    s32 use_count;      // atomic: tasks referencing the record
    s32 live_threads;   // atomic
    s32 thread_count;
    wait_head_record child_wait;
    task_record* current_target;
    pending_signal_queue shared_pending;
    u32 group_exit_code;
    s32 notify_count;
    task_record* group_exit_task;
    u32 group_stop_count;
    u32 flags;
    u8 subreaper_bits;
    list_node posix_timers;
    precise_timer real_timer;
    process_id_record* leader_id;
    u64 real_interval_ns;
    cpu_interval_timer cpu_timers[2];   // profiling, virtual
    u32 cputime_user, cputime_system;
    u64 cputime_run;
    u32 cputime_running;
    spinlock cputime_lock;
    u64 expiry_cache_user, expiry_cache_prof;   // ticks, 64-bit: a CPU limit of 2^30 s is 2^32 x 25
    u64 expiry_cache_run;
    list_node cpu_timer_lists[3];
    process_id_record* old_terminal_group;
    u32 session_leader;
    void* terminal;
    void* auto_group;
    u32 user_time, system_time;
    u32 children_user_time, children_system_time;
    u32 guest_time, children_guest_time;
    u32 prev_user_time, prev_system_time;
    u32 voluntary_switches, involuntary_switches;
    u32 children_voluntary_switches, children_involuntary_switches;
    u32 minor_faults, major_faults;
    u32 children_minor_faults, children_major_faults;
    u32 blocks_in, blocks_out;
    u32 children_blocks_in, children_blocks_out;
    u32 max_resident, children_max_resident;
    u64 io_accounting[7];
    u64 run_time_ns;
    resource_limit_pair limits[resource_limit_entries];
    u32 accounting[7];
    void* task_stats;
    rw_semaphore_record thread_group_change;
    s32 oom_adjust, oom_score_adjust, oom_score_adjust_min;
    sleeping_mutex creds_change_mutex;
};

// A stop or a continue replaces the state bits; the unkillable mark is no state and stays.
inline void process_flags_set_stop_state(process_signal_record* s, u32 state) {
    s->flags = (s->flags & process_flag_unkillable) | state;
}

}  // namespace kern
