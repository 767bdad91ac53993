// Where read-copy-update meets the rest of the system: the readers, the unblocking of a reader
// that was preempted in its section, the context-switch note, the tick's check, soft
// interrupt 9, start-up and the settings.
//
// A reader preempted inside its section joins its node's blocked list at the switch:
//
//   blocked: newest ... [first_blocking ... oldest]
//                        \__ these hold up the current grace period
//
// It leaves the list (and may end the grace period) in rcu_reader_exit_special.
#include <climits>

#include "base/hw.h"
#include "base/preempt.h"
#include "core/kernel/soft_interrupt.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "sched/core/cpu_time.h"
#include "sched/rcu/rcu.h"
#include "sched/rcu/rcu_trace.h"
#include "sched/rcu/rcu_tree.h"
#include "sched/core/run_queue.h"

namespace kern {

task_record* rcu_test_no_grace_task;
u8 rcu_scheduler_started;
u8 rcu_scheduler_fully_started;

namespace {
// Sections opened where no task runs (start-up before the first task, host tests whose
// threads stand for CPUs without tasks): one count for all, ordered against the writers' checks.
s32 taskless_nesting;
}  // namespace

#if !KERN_IMAGE
bool rcu_host_cpus_running;

namespace {
// Every section on every host thread writes this word: a line of its own, so that the flags
// beside it, read at each section's ends, do not miss each time.
struct alignas(64) shared_nesting_line {
    s32 value;
};
shared_nesting_line host_shared_line;
s32& host_shared_nesting = host_shared_line.value;
}  // namespace

void rcu_reader_enter_host_shared() { __atomic_fetch_add(&host_shared_nesting, 1, __ATOMIC_SEQ_CST); }

// The last section of any host thread closed: what any thread's CPU queued meanwhile has had
// its grace period.
void rcu_reader_exit_host_shared() {
    if (__atomic_sub_fetch(&host_shared_nesting, 1, __ATOMIC_SEQ_CST) == 0 &&
        !__atomic_load_n(&rcu_scheduler_started, __ATOMIC_ACQUIRE) &&
        !__atomic_load_n(&taskless_nesting, __ATOMIC_SEQ_CST))
        rcu_host_callbacks_run();
}

#endif

namespace {
bool others_inside() {
#if !KERN_IMAGE
    if (__atomic_load_n(&host_shared_nesting, __ATOMIC_SEQ_CST)) return true;
#endif
    return __atomic_load_n(&taskless_nesting, __ATOMIC_SEQ_CST) != 0;
}
}  // namespace

#if !KERN_IMAGE
// A host thread about to park: its CPU's callbacks run now when no section is open anywhere,
// else the thread that closes the last one finds this CPU idle and runs them.
void rcu_host_idle_callbacks_run() {
    if (!__atomic_load_n(&rcu_scheduler_started, __ATOMIC_ACQUIRE) && !others_inside())
        rcu_boot_callbacks_run();
}
#endif

void rcu_reader_enter_taskless() { __atomic_fetch_add(&taskless_nesting, 1, __ATOMIC_SEQ_CST); }

void rcu_reader_exit_taskless() {
    if (__atomic_sub_fetch(&taskless_nesting, 1, __ATOMIC_SEQ_CST) == 0 &&
        !__atomic_load_n(&rcu_scheduler_started, __ATOMIC_ACQUIRE) && !others_inside())
        rcu_boot_callbacks_run();
}

void rcu_task_exit_cleanup(task_record* t) {
    if (t->rcu_read_nesting == 0) return;
    t->rcu_read_nesting = 1;
    rcu_reader_exit();
}

namespace {

bool link_empty(const list_node* l) { return !l->next || list_empty(l); }

void preempt_quiet_note(int cpu) {
    rcu_quiet_note(&rcu_preempt_state, cpu);
    if (task_record* t = current_task()) t->rcu_unlock_special &= u8(~rcu_special_need_qs);
}

}  // namespace

bool rcu_boot_reader_inside() {
    task_record* t = current_task();
    return others_inside() || (t && t->rcu_read_nesting != 0);
}

void rcu_boot_callbacks_later() {
    if (task_record* t = current_task()) t->rcu_unlock_special |= rcu_special_boot_callbacks;
}

void rcu_reader_exit_special(task_record* t) {
    if (in_nmi()) return;
    if (t->rcu_unlock_special & rcu_special_boot_callbacks) {
        t->rcu_unlock_special &= u8(~rcu_special_boot_callbacks);
        if (!__atomic_load_n(&rcu_scheduler_started, __ATOMIC_ACQUIRE) && !others_inside())
            rcu_boot_callbacks_run();
    }
    u32 flags = irq_save();
    u8 special = t->rcu_unlock_special;
    if (special & rcu_special_need_qs) {
        rcu_quiet_note(&rcu_preempt_state, this_cpu_id());
        t->rcu_unlock_special = special &= u8(~rcu_special_need_qs);
    }
    if (in_hardirq() || in_serving_softirq() || !(special & rcu_special_blocked)) {
        irq_restore(flags);
        return;
    }
    t->rcu_unlock_special = special & u8(~rcu_special_blocked);
    rcu_node_record* node;
    for (;;) {
        node = static_cast<rcu_node_record*>(__atomic_load_n(&t->rcu_blocking_node, __ATOMIC_ACQUIRE));
        spinlock_raw_acquire(&node->lock);
        if (node == t->rcu_blocking_node) break;
        spinlock_raw_release(&node->lock);
    }
    bool had_blocking = node->first_blocking, had_expedited = node->first_expedited;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    list_node* next = t->rcu_blocked_link.next == &node->blocked ? nullptr : t->rcu_blocked_link.next;
    list_node* me = &t->rcu_blocked_link;
    list_del_init(me);
    t->rcu_blocking_node = nullptr;
    if (node->first_blocking == me) node->first_blocking = next;
    if (node->first_expedited == me) node->first_expedited = next;
    bool expedited_done = had_expedited && !node->first_expedited;
    if (had_blocking && !node->first_blocking && !node->owed_mask) {
        if (node->parent) {
            u32 bit = node->parent_bit;
            rcu_node_record* parent = node->parent;
            spinlock_raw_release(&node->lock);
            spinlock_raw_acquire(&parent->lock);
            rcu_report_up(&rcu_preempt_state, bit, parent);
        } else {
            rcu_end_gp(&rcu_preempt_state);
        }
    } else {
        spinlock_raw_release(&node->lock);
    }
    if (expedited_done) {
        spinlock_raw_acquire(&node->lock);
        rcu_report_expedited_up(node, true);
    }
    irq_restore(flags);
}

void rcu_cpu_context_switch_note(int cpu) {
    rcu_utilisation_span span("context switch start", "context switch end");
    rcu_quiet_note(&rcu_sched_state, cpu);
    task_record* t = current_task();
    if (!t) return;
    if (t->rcu_read_nesting > 0 && !(t->rcu_unlock_special & rcu_special_blocked)) {
        rcu_cpu_flavour_data* d = rcu_data_of(&rcu_preempt_state, cpu);
        rcu_node_record* node = d->node;
        u32 flags = irq_save();
        spinlock_raw_acquire(&node->lock);
        t->rcu_unlock_special |= rcu_special_blocked;
        t->rcu_blocking_node = node;
        KERN_WARN_ONCE_IF(!(node->online_mask & d->bit));
        KERN_WARN_ONCE_IF(!link_empty(&t->rcu_blocked_link));
        bool owes = node->owed_mask & d->bit;
        if (node->first_blocking && owes) {
            list_add_tail(&t->rcu_blocked_link, node->first_blocking);  // just before it
            node->first_blocking = &t->rcu_blocked_link;
        } else {
            list_add(&t->rcu_blocked_link, &node->blocked);
            if (owes) node->first_blocking = &t->rcu_blocked_link;
        }
        spinlock_raw_release(&node->lock);
        irq_restore(flags);
    } else if (t->rcu_read_nesting < 0 && t->rcu_unlock_special) {
        rcu_reader_exit_special(t);
    }
    u32 flags = irq_save();
    preempt_quiet_note(cpu);
    irq_restore(flags);
}

void rcu_sched_flavour_quiet_note(int cpu) { rcu_quiet_note(&rcu_sched_state, cpu); }
void rcu_deferred_flavour_quiet_note(int cpu) { rcu_quiet_note(&rcu_deferred_state, cpu); }

void rcu_tick_check(int cpu, int user_tick) {
    rcu_utilisation_span span("tick check start", "tick check end");
    for (rcu_flavour_state* fl : {&rcu_sched_state, &rcu_deferred_state, &rcu_preempt_state})
        rcu_data_of(fl, cpu)->ticks_this_gp++;
    if (user_tick || rcu_irq_from_idle()) {
        rcu_sched_flavour_quiet_note(cpu);
        rcu_deferred_flavour_quiet_note(cpu);
    } else if (!in_softirq()) {
        rcu_deferred_flavour_quiet_note(cpu);
    }
    if (task_record* t = current_task()) {
        if (t->rcu_read_nesting == 0) preempt_quiet_note(cpu);
        else if (t->rcu_read_nesting > 0 && rcu_data_of(&rcu_preempt_state, cpu)->report_owed)
            t->rcu_unlock_special |= rcu_special_need_qs;
    }
    if (rcu_pending_check(&rcu_sched_state, rcu_data_of(&rcu_sched_state, cpu)) ||
        rcu_pending_check(&rcu_deferred_state, rcu_data_of(&rcu_deferred_state, cpu)) ||
        rcu_pending_check(&rcu_preempt_state, rcu_data_of(&rcu_preempt_state, cpu)))
        deferred_raise(deferred_vec_rcu);
}

void rcu_vector_handler() {
    rcu_utilisation_span span("core processing start", "core processing end");
    int cpu = this_cpu_id();
    for (rcu_flavour_state* fl : {&rcu_sched_state, &rcu_deferred_state, &rcu_preempt_state})
        rcu_flavour_process(fl, rcu_data_of(fl, cpu));
}

void rcu_defer_call(rcu_callback_head* head, void (*func)(rcu_callback_head*)) {
    rcu_defer_call_core(head, func, &rcu_preempt_state, false);
}
void rcu_queue_call_deferred_flavour(rcu_callback_head* head, void (*func)(rcu_callback_head*)) {
    rcu_defer_call_core(head, func, &rcu_deferred_state, false);
}
void rcu_defer_call_sched_flavour(rcu_callback_head* head, void (*func)(rcu_callback_head*)) {
    rcu_defer_call_core(head, func, &rcu_sched_state, false);
}
void rcu_defer_free(rcu_callback_head* head, u32 offset) {
    if (KERN_WARN_ONCE_IF(offset >= 4096)) return;  // would be taken for a function
    rcu_defer_call_core(head, reinterpret_cast<void (*)(rcu_callback_head*)>(uptr(offset)), &rcu_preempt_state,
                        true);
}

void rcu_quiescent_state_force() { rcu_force_pass(&rcu_preempt_state, false); }
void rcu_quiescent_state_force_sched() { rcu_force_pass(&rcu_sched_state, false); }
void rcu_quiescent_state_force_deferred() { rcu_force_pass(&rcu_deferred_state, false); }
u32 rcu_completed_batch_count() { return __atomic_load_n(&rcu_preempt_state.completed, __ATOMIC_ACQUIRE); }
u32 rcu_completed_batch_count_preempt() { return rcu_completed_batch_count(); }
u32 rcu_completed_batch_count_sched() { return __atomic_load_n(&rcu_sched_state.completed, __ATOMIC_ACQUIRE); }
u32 rcu_completed_batch_count_deferred() { return __atomic_load_n(&rcu_deferred_state.completed, __ATOMIC_ACQUIRE); }

void rcu_mark_scheduler_running() {
    KERN_WARN_ONCE_IF(__builtin_popcount(cpu_online_word & 0xf) != 1 || context_switch_total() != 0);
    __atomic_store_n(&rcu_scheduler_started, u8(1), __ATOMIC_RELEASE);
    rcu_stall_panic_register();
}

void rcu_mark_scheduler_fully_started() {
    deferred_vector_set(deferred_vec_rcu, [](deferred_vector_entry*) { rcu_vector_handler(); });
    __atomic_store_n(&rcu_scheduler_fully_started, u8(1), __ATOMIC_RELEASE);
}

int rcu_batch_limit_set(s32 limit) {
    if (limit < 1) return -einval;
    __atomic_store_n(&rcu_batch_limit, limit, __ATOMIC_RELAXED);
    return 0;
}

int rcu_queue_marks_set(s32 high, s32 low) {
    if (high <= low || low < 0) return -einval;
    __atomic_store_n(&rcu_queue_high_mark, high, __ATOMIC_RELAXED);
    __atomic_store_n(&rcu_queue_low_mark, low, __ATOMIC_RELAXED);
    return 0;
}

}  // namespace kern
