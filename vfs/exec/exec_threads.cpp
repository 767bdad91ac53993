// Before a new image replaces the old one the caller becomes the only thread of its process:
// every other thread is killed and waited for, and a caller that is not the thread-group
// leader takes over the leader's process id and its place among its parent's children, so
// the parent keeps seeing one process that ends once.
//
//   leader L (pid P)   thread A   caller C (tid Q)          after:  C (pid P), alone
//   killed, zombie      killed,    waits for A's reap, then          L released and reaped,
//                       reaped     for L's zombie state              Q freed
#include "base/lib/string.h"
#include "base/log.h"
#include "base/rwlock.h"
#include "base/sched_api.h"
#include "core/process/process_id.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/process/task_exit.h"
#include "core/process/task_life.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/process/wait_child.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/run_queue.h"
#include "vfs/exec/exec_internal.h"

namespace kern {

int exec_other_threads_kill(task_record* self) {
    process_signal_record* sig = self->signal_record;
    signal_handler_table* h = self->handler_table;
    // Only the caller could add a thread to a group it is alone in.
    if (!sig || !h || thread_group_next(self) == self) return 0;
    handler_table_lock_irq(h);
    if ((sig->flags & process_flag_group_exit) || sig->group_exit_task) {
        handler_table_unlock_irq(h);
        return -eagain;
    }
    sig->group_exit_task = self;
    int n = threads_kill_others(self);
    // A leader other than the caller stays a zombie while the caller lives, so its reaping is
    // not awaited here.
    if (self->exit_notify_signal < 0) n--;
    sig->notify_count = n;
    handler_table_unlock_irq(h);
    return 1;
}

void exec_other_threads_wait(task_record* self) {
    process_signal_record* sig = self->signal_record;
    signal_handler_table* h = self->handler_table;
    handler_table_lock_irq(h);
    // Each reaped thread counts down under this lock and wakes the caller at 0.
    while (sig->notify_count > 0) {
        __atomic_store_n(&self->run_state, s32(task_uninterruptible), __ATOMIC_SEQ_CST);
        handler_table_unlock_irq(h);
        run_scheduler();
        handler_table_lock_irq(h);
    }
    __atomic_store_n(&self->run_state, s32(task_state_running), __ATOMIC_SEQ_CST);
    handler_table_unlock_irq(h);
}

void exec_leader_take_over(task_record* self) {
    process_signal_record* sig = self->signal_record;
    task_record* leader = self->leader_task;
    // A negative count asks the leader's exit to wake the caller once it is a zombie.
    __atomic_store_n(&sig->notify_count, -1, __ATOMIC_SEQ_CST);
    for (;;) {
        rwlock_write_acquire_irq(&task_list_lock);
        __atomic_store_n(&self->run_state, s32(task_uninterruptible), __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&leader->exit_phase, __ATOMIC_ACQUIRE)) break;
        rwlock_write_release_irq(&task_list_lock);
        run_scheduler();
    }
    __atomic_store_n(&self->run_state, s32(task_state_running), __ATOMIC_SEQ_CST);
    if (leader->thread_group_id != self->thread_group_id || self->id_number == leader->thread_group_id ||
        leader->exit_phase != exit_phase_zombie)
        panic_halt("exec: thread %d cannot take the place of leader %d", self->id_number, leader->id_number);

    self->monotonic_start[0] = leader->monotonic_start[0];
    self->monotonic_start[1] = leader->monotonic_start[1];
    self->boot_start_time[0] = leader->boot_start_time[0];
    self->boot_start_time[1] = leader->boot_start_time[1];
    // The caller's own number goes (its record with it when nothing else uses it); the
    // leader's number is now found as the caller's.
    process_id_record* pid = leader->id_links[id_link_task].id;
    task_id_unlink(self, id_link_task);
    self->id_number = leader->id_number;
    task_id_link(self, id_link_task, pid);
    task_id_take_over(leader, self, id_link_group);
    task_id_take_over(leader, self, id_link_session);
    list_replace(&leader->all_tasks_link, &self->all_tasks_link);
    list_init(&leader->all_tasks_link);
    list_replace(&leader->sibling_link, &self->sibling_link);
    list_init(&leader->sibling_link);
    leader->leader_task = self;
    self->leader_task = self;
    self->exit_notify_signal = sig_chld;
    // The old leader becomes a plain thread that nobody waits for.
    leader->exit_notify_signal = -1;
    leader->exit_phase = exit_phase_dead;
    if (leader->trace_flags) parent_wake_child_wait(leader, leader->parent);
    rwlock_write_release_irq(&task_list_lock);
    task_reap(leader);

    handler_table_lock_irq(self->handler_table);
    sig->group_exit_task = nullptr;
    sig->notify_count = 0;
    handler_table_unlock_irq(self->handler_table);
}

int exec_threads_end(task_record* self) {
    int r = exec_other_threads_kill(self);
    if (r <= 0) return r;
    exec_other_threads_wait(self);
    if (self->leader_task != self) {
        exec_leader_take_over(self);
    } else {
        handler_table_lock_irq(self->handler_table);
        self->signal_record->group_exit_task = nullptr;
        self->signal_record->notify_count = 0;
        handler_table_unlock_irq(self->handler_table);
    }
    return 0;
}

int exec_handler_table_unshare(task_record* self) {
    signal_handler_table* old = self->handler_table;
    if (!old || __atomic_load_n(&old->ref_count, __ATOMIC_ACQUIRE) == 1) return 0;
    auto* fresh = static_cast<signal_handler_table*>(sized_alloc(sizeof(signal_handler_table), alloc_kernel | alloc_zero));
    if (!fresh) return -enomem;
    fresh->ref_count = 1;
    spinlock_init(&fresh->lock, "signal_handlers");
    wait_head_init(&fresh->signal_file_waiters);
    rwlock_write_acquire_irq(&task_list_lock);
    spinlock_acquire(&old->lock);
    // Copied under the old table's lock: the other process may be changing an action.
    memcpy(fresh->actions, old->actions, sizeof fresh->actions);
    self->handler_table = fresh;
    spinlock_release(&old->lock);
    rwlock_write_release_irq(&task_list_lock);
    handler_table_put(old);
    return 0;
}

}  // namespace kern
