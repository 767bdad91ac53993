// The tracer-tracee link: a traced task sits on its tracer's list and has the tracer as its
// parent until it is let go (detach, the tracer's exit, its own reaping).
#include "base/lib/list.h"
#include "base/rwlock.h"
#include "core/process/task_exit.h"
#include "core/process/task_list.h"
#include "core/process/wait_child.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/signals/trace.h"
#include "sched/core/run_queue.h"
#include "x86/debug/hw_breakpoint.h"
#include "x86/task/thread.h"

namespace kern {

namespace {
// A thread other than the leader carries a negative number here, as it notifies no parent on exit.
bool is_leader(const task_record* t) { return t->exit_notify_signal >= 0; }
bool group_alone(const task_record* t) { return list_empty(&t->thread_group_link); }
}  // namespace

void tracee_link(task_record* task, task_record* tracer) {
    // A task can sit on one tracer's list only; adding it twice would corrupt both lists.
    if (!list_empty(&task->tracer_link)) __builtin_trap();
    list_add(&task->tracer_link, &tracer->traced_tasks);
    task->parent = tracer;
}

// Needs the task list lock held for writing; the handler lock nests inside it.
void tracee_unlink(task_record* task) {
    if (!task_traced(task)) __builtin_trap();
    task->trace_flags = 0;
    task->parent = task->natural_parent;
    list_del_init(&task->tracer_link);
    signal_handler_table* h = task->handler_table;
    // Without a handler table there is no job control state left to settle.
    if (!h) return;
    spinlock_acquire(&h->lock);
    jobctl_clear_pending(task, jobctl_trap_stop | jobctl_trap_notify);
    jobctl_clear_trapping(task);
    process_signal_record* s = task->signal_record;
    // A process stopped (or stopping) as a whole takes the task back into its group stop.
    if (!(task->task_flags & task_flag_exiting) && s &&
        ((s->flags & process_flag_stopped) || s->group_stop_count)) {
        // The stop needs a signal to report. When none is recorded, sig_stop stands in.
        task->job_control_flags |= jobctl_stop_pending;
        if (!(task->job_control_flags & jobctl_signal_mask)) task->job_control_flags |= u32(sig_stop);
    }
    // Wakes the task out of its traced stop, either to enter the group stop or to run on.
    if ((task->job_control_flags & jobctl_stop_pending) || (task->run_state & task_state_traced))
        signal_wake(task, task_state_traced);
    spinlock_release(&h->lock);
}

// Called for a zombie with the task list lock held for writing. True means the phase is now dead
// and the caller must reap the task after dropping the lock.
bool tracee_detach_reap(task_record* tracer, task_record* task) {
    if (!is_leader(task)) {
        task->exit_phase = exit_phase_dead;
        return true;
    }
    // A leader whose other threads remain stays a zombie for now.
    if (!group_alone(task)) return false;
    task_record* parent = task->natural_parent;
    bool reap = false;
    // A parent in another process has yet to be told of the exit, and its answer decides. When the
    // tracer's own process is the parent, the task goes only if that process ignores SIGCHLD or
    // wants no zombies.
    if (parent && parent->signal_record != tracer->signal_record) {
        reap = parent_notify_exit(task, task->exit_notify_signal);
    } else if (parent && parent->handler_table) {
        const signal_action& a = parent->handler_table->actions[sig_chld - 1];
        if (a.handler == signal_handler_ignore || (a.flags & signal_action_no_child_wait)) {
            parent_wake_child_wait(task, tracer);
            reap = true;
        }
    }
    if (reap) task->exit_phase = exit_phase_dead;
    return reap;
}

void tracer_exit_release(task_record* tracer) {
    list_node dead;
    list_init(&dead);
    // The safe form is needed because the unlink takes the entry off this list. The freed link
    // then serves to queue the task on the local list.
    list_for_each_entry_safe(p, n, &tracer->traced_tasks, task_record, tracer_link) {
        tracee_unlink(p);
        if (p->exit_phase == exit_phase_zombie && tracee_detach_reap(tracer, p)) list_add(&p->tracer_link, &dead);
    }
    // Reaping happens without the lock, on a list nobody else can see. The caller's lock is taken
    // again at the end.
    rwlock_write_release_irq(&task_list_lock);
    if (!list_empty(&tracer->traced_tasks)) __builtin_trap();
    list_for_each_entry_safe(p, n, &dead, task_record, tracer_link) {
        list_del_init(&p->tracer_link);
        task_reap(p);
    }
    rwlock_write_acquire_irq(&task_list_lock);
}

void trace_fork_link(task_record* child, u32 clone_flags, int trace_event) {
    task_record* cur = current_task();
    if (!((clone_flags & 0x2000) || trace_event) || !task_traced(cur)) return;
    // The options come along with the flags, so the child reports the same events to the same
    // tracer.
    child->trace_flags = cur->trace_flags;
    tracee_link(child, cur->parent);
    // Mirrors attach: a seized child gets a trap, an attached one a stop signal. The thread flag
    // below makes it notice either.
    if (child->trace_flags & trace_flag_seized) {
        child->job_control_flags |= jobctl_trap_stop;
    } else {
        child->pending.signals.bits |= signal_bit(sig_stop);
    }
    thread_flag_set(child->stack, tif_signal_pending);
}

int trace_breakpoint_use_get(task_record* task) {
    s32 n = __atomic_load_n(&task->breakpoint_use_count, __ATOMIC_RELAXED);
    do {
        // A count of zero means the slots are released or being released, so it is never raised
        // again. A failed exchange reloads n, and the test runs anew.
        if (n == 0) return -1;
    } while (!__atomic_compare_exchange_n(&task->breakpoint_use_count, &n, n + 1, false, __ATOMIC_ACQUIRE,
                                          __ATOMIC_RELAXED));
    return 0;
}

}  // namespace kern

namespace kern {

void trace_breakpoint_use_put(task_record* task) {
    if (__atomic_sub_fetch(&task->breakpoint_use_count, 1, __ATOMIC_ACQ_REL) == 0)
        thread_tracer_breakpoints_release(task);
}

}  // namespace kern
