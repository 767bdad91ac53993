#pragma once
// The grace-period machinery of read-copy-update: one record per flavour, a tree of nodes (with
// at most four CPUs a single node, root and leaf at once) and one data record per CPU and
// flavour. Shared by the read-copy-update files and their host tests; everyone else uses
// sched/rcu.h.
//
// A CPU's callbacks form one list cut into four segments by tail pointers:
//
//   list -> [done ...] [waiting ...] [next-ready ...] [next ...]
//            ^tail[0]   ^tail[1]      ^tail[2]         ^tail[3] (where the next one goes)
//
// Each time the CPU sees a grace period end, the segments move one step to the left; a
// callback runs only from the done segment, so at least one whole grace period lies between
// its queueing and its call.
#include "base/lib/list.h"
#include "base/percpu.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "irq_time/time/tick.h"
#include "sched/rcu/rcu_head.h"

namespace kern {

struct rcu_flavour_state;
struct task_record;

struct rcu_node_record {
    spinlock lock;
    u32 gp_number;
    u32 completed;
    u32 owed_mask;            // CPUs (bit = cpu - lowest_cpu) that still owe a quiescent state
    u32 expedited_mask;       // CPUs or children an expedited wait still waits for
    u32 online_mask;          // CPUs online at grace-period start
    u32 parent_bit;
    u8 lowest_cpu, highest_cpu;
    u8 group, level;
    rcu_node_record* parent;
    list_node blocked;                 // tasks preempted inside a section, newest first
    list_node* first_blocking;         // first entry that blocks the current grace period
    list_node* first_expedited;        // first entry that blocks the expedited wait
};

// Nesting 0 while idle; task-level nesting in bits 56..62, interrupts add 1 each.
struct rcu_idle_counters {
    s64 nesting;
    s32 nmi_nesting;
    u32 counter;  // odd while not idle; changes only by atomic increments between full barriers
};
constexpr s64 rcu_task_nesting_unit = s64(0x1000000) << 32;
constexpr s64 rcu_task_nesting_mask = s64(0x7f000000) << 32;
constexpr s64 rcu_task_nesting_leave = s64(0x1400000) << 32;
extern rcu_idle_counters rcu_idle_counters_of_cpu[max_cpus];

enum rcu_segment : int { rcu_seg_done = 0, rcu_seg_waiting = 1, rcu_seg_next_ready = 2, rcu_seg_next = 3 };

enum rcu_pending_reason : int {
    rcu_pend_qs_owed, rcu_pend_report_ready, rcu_pend_callbacks_ready, rcu_pend_needs_gp,
    rcu_pend_gp_completed, rcu_pend_gp_started, rcu_pend_force_due, rcu_pend_nothing,
    rcu_pend_reason_count
};

struct rcu_cpu_flavour_data {
    u32 completed_seen;
    u32 gp_seen;
    u32 passed_gp;            // the grace period the last quiescent state was noted in
    u8 passed, report_owed, has_been_online, preemptible;
    rcu_node_record* node;
    u32 bit;
    u32 ticks_this_gp;
    rcu_callback_head* list;
    rcu_callback_head** tail[4];
    s32 lazy_count;
    s32 count;
    s32 count_at_last_force;
    u32 total_run;
    u32 force_snapshot;
    s32 batch_limit;
    rcu_idle_counters* idle;
    u32 idle_snapshot;
    u32 found_idle;
    u32 found_offline;
    u32 pending_checks;
    u32 pending_answers[rcu_pend_reason_count];
    int cpu;
    rcu_flavour_state* flavour;
};

struct rcu_flavour_state {
    rcu_node_record nodes[1];
    rcu_node_record* level_first[1];
    rcu_cpu_flavour_data* data;  // max_cpus records
    u8 phase;                    // 0 none, 1 being set up, 2 snapshot next, 3 check next
    u8 forcing_active;
    u8 wanted_during_forcing;
    u8 boost;
    u32 gp_number;
    u32 completed;
    spinlock setup_lock;
    spinlock force_lock;
    u32 next_force_time;
    u32 force_passes, force_busy, force_no_gp;
    u32 gp_start, stall_check_time, longest_gp;
    const char* name;
};

extern rcu_flavour_state rcu_preempt_state, rcu_sched_state, rcu_deferred_state;
extern u8 rcu_scheduler_started;
extern u8 rcu_scheduler_fully_started;
extern s32 rcu_batch_limit, rcu_queue_high_mark, rcu_queue_low_mark;
extern u32 rcu_stall_timeout;
extern u8 rcu_stall_suppress;
extern u32 rcu_stall_reports;  // stall reports logged (either kind)
extern void (*rcu_stall_backtrace)();  // asks every CPU for a backtrace
struct wait_head_record;
extern wait_head_record rcu_expedited_wait_queue;  // the preemptible expedited waiter

// The tick count's low word, read in one load.
inline u32 rcu_now() { return u32(tick_count); }
inline bool rcu_gp_in_progress(const rcu_flavour_state* fl) {
    return __atomic_load_n(&fl->completed, __ATOMIC_ACQUIRE) != __atomic_load_n(&fl->gp_number, __ATOMIC_ACQUIRE);
}
inline rcu_cpu_flavour_data* rcu_data_of(rcu_flavour_state* fl, int cpu) { return &fl->data[cpu]; }

// The core, in the order the grace period uses it (interrupts off where noted).
void rcu_defer_call_core(rcu_callback_head* head, void (*func)(rcu_callback_head*), rcu_flavour_state* fl,
                         bool lazy);
void rcu_quiet_note(rcu_flavour_state* fl, int cpu);
bool rcu_pending_check(rcu_flavour_state* fl, rcu_cpu_flavour_data* d);
void rcu_flavour_process(rcu_flavour_state* fl, rcu_cpu_flavour_data* d);
void rcu_force_pass(rcu_flavour_state* fl, bool relaxed);
// Node locked, interrupts off; both releases the node lock (the second may end the grace period).
void rcu_report_up(rcu_flavour_state* fl, u32 mask, rcu_node_record* node);
void rcu_end_gp(rcu_flavour_state* fl);
void rcu_report_expedited_up(rcu_node_record* node, bool wake);
void rcu_stall_check(rcu_flavour_state* fl, rcu_cpu_flavour_data* d);
int rcu_print_blocked_tasks(rcu_node_record* node);
void rcu_print_cpu_stall_info(rcu_flavour_state* fl, int cpu);
// A CPU joins the grace periods (from run-queue set-up, before its first switch).
void rcu_cpu_online(int cpu);
// A dead CPU leaves them; the calling CPU takes its callbacks.
void rcu_cpu_dead(int cpu);
// Before the scheduler runs there is one CPU and one task: a grace period has passed as soon as
// no section is open. Callbacks queued then run at once, or at the outermost section's exit.
constexpr u8 rcu_special_blocked = 1, rcu_special_need_qs = 2, rcu_special_boot_callbacks = 4;
bool rcu_boot_reader_inside();
void rcu_boot_callbacks_later();
void rcu_boot_callbacks_run();
#if !KERN_IMAGE
u32 rcu_host_callbacks_run();
#endif
// Brings every flavour back to its boot state (host tests).
void rcu_state_reset();
u32 rcu_stall_ticks();
void rcu_stall_panic_register();  // at start-up, once

}  // namespace kern
