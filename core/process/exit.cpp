// Process exit: a task releases what it owns, hands its children to a reaper and tells its
// parent; it then stays a zombie for a waiter or is reaped at once. Reaping unlinks it and
// folds its counters into its process; the record goes after a grace period and after the
// last switch away from it.
#include "pseudofs/pifs.h"
#include "base/lib/string.h"
#include "irq_time/timers/cpu_timers.h"
#include "irq_time/timers/posix_timers.h"
#include "core/signals/interval_timer.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/rwlock.h"
#include "base/security_hooks.h"
#include "base/spinlock.h"
#include "core/identity/credentials.h"
#include "core/identity/namespace_set.h"
#include "core/identity/per_user.h"
#include "core/kernel/profiler.h"
#include "core/process/process_id.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/process/task_address_space.h"
#include "core/process/task_exit.h"
#include "core/process/task_life.h"
#include "core/process/task_list.h"
#include "core/signals/trace.h"
#include "core/process/task_record.h"
#include "memory/cache/dirty_throttle.h"
#include "memory/space/address_space.h"
#include "sched/waits/completion.h"
#include "sched/waits/notifier.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "sched/user_locks/user_lock_state.h"
#include "services/task_stats.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/objects/fs_context.h"
#include "services/group_hooks.h"
#include "vfs/pipes/pipe.h"
#include "x86/task/thread_copy.h"
#include "services/process_accounting.h"
#include "trace/perf/pmc.h"
#include "sched/core/sched_trace.h"

namespace kern {

// Lowered on whichever CPU reaps a process, so a single CPU's value may fall below zero; it is
// signed for that reason and only the sum over CPUs has a meaning.
extern KERN_PERCPU(s32, process_count_cpu);

namespace {

// Taking and dropping the lock waits out whoever holds it now. A later holder sees what this task
// stored before the call, such as its exiting flag.
void inherit_lock_wait(task_record* t) {
    u32 f = spinlock_acquire_irqsave(&t->inherit_lock);
    spinlock_release_irqrestore(&t->inherit_lock, f);
}

// The least unused stack yet seen at an exit, and the lock that orders its updates.
u32 stack_unused_lowest = kernel_stack_size;
spinlock stack_unused_lock = SPINLOCK_INIT("stack_unused_lock");

// Counts the never-written (zero) words above the end marker: a new low is logged.
void kernel_stack_check(task_record* t) {
    if (!t->stack) return;
    // Skips the record at the bottom of the stack and the one-word end marker after it. The stack
    // grows down towards them, so the zero words counted from here are the part not reached.
    const u32* w = reinterpret_cast<const u32*>(t->stack + 1) + 1;
    const u32* end = reinterpret_cast<const u32*>(reinterpret_cast<const char*>(t->stack) + kernel_stack_size);
    const u32* p = w;
    while (p < end && !*p) p++;
    // Words to bytes: 300 untouched words are 1200 bytes.
    u32 unused = u32(p - w) * 4;
    if (unused >= __atomic_load_n(&stack_unused_lowest, __ATOMIC_RELAXED)) return;
    spinlock_irqsave_guard g(&stack_unused_lock);
    // Tested again under the lock, since another CPU may have recorded a lower value after the
    // unlocked test above.
    if (unused >= stack_unused_lowest) return;
    stack_unused_lowest = unused;
    log_printf(KERN_DEBUG "%s (%d): deepest kernel stack use yet, %u bytes left\n", t->command_name, t->id_number,
               unused);
}

notify_chain_atomic task_free_chain = NOTIFY_CHAIN_ATOMIC_INIT(task_free_chain);

// Goes from a link in a group's hash list back to its task, by taking off the offset of the slot
// array and of the group slot in it. This holds only while the link is the first member of
// id_link_slot.
task_record* group_member(hash_link* l) {
    return reinterpret_cast<task_record*>(reinterpret_cast<uptr>(l) - offsetof(task_record, id_links) -
                                          id_link_group * sizeof(id_link_slot));
}

// The thread ring is empty once the other threads have been reaped, not merely when they have
// exited.
bool group_empty(const task_record* leader) { return list_empty(&leader->thread_group_link); }
// Threads other than the leader carry a negative exit signal, which is what tells them apart.
bool is_leader(const task_record* t) { return t->exit_notify_signal >= 0; }
bool same_group(const task_record* a, const task_record* b) { return a->signal_record == b->signal_record; }

id_namespace* ns_of(task_record* t) {
    id_namespace* ns = task_id_namespace(t);
    return ns ? ns : &initial_id_namespace;
}

// Looks at the other threads, never at the given one, and returns null when all of them are
// exiting.
task_record* live_thread(task_record* t) {
    for (task_record* o = thread_group_next(t); o != t; o = thread_group_next(o))
        if (!(o->task_flags & task_flag_exiting)) return o;
    return nullptr;
}

// The task that adopts the exiting task's children.
task_record* reaper_choose(task_record* father) {
    id_namespace* ns = ns_of(father);
    task_record* thread = live_thread(father);
    if (thread) {
        // The namespace's reaper role passes to a surviving thread, so one thread's exit does not
        // count as the end of the first process.
        if (ns->reaper == father) ns->reaper = thread;
        return thread;
    }
    if (ns->reaper == father) {
        if (ns == &initial_id_namespace) {
            // A status set for the whole group is preferred; the thread's own serves only when
            // that is zero.
            u32 code = father->signal_record ? father->signal_record->group_exit_code : 0;
            panic_halt("the first process exited (status %#x)", code ? code : father->exit_status_word);
        }
        return ns->reaper;   // a nested namespace's children follow its first process out
    }
    if (father->signal_record && (father->signal_record->subreaper_bits & process_has_subreaper)) {
        // Climbs from the real parent and stops at the namespace's reaper or at a task that is its
        // own parent. An exiting subreaper can still adopt through a live thread; with none, the
        // climb goes on.
        for (task_record* a = father->natural_parent; a && a != ns->reaper && a->natural_parent != a;
             a = a->natural_parent) {
            if (a->signal_record && (a->signal_record->subreaper_bits & process_is_subreaper)) {
                if (!(a->task_flags & task_flag_exiting)) return a;
                task_record* t = live_thread(a);
                if (t) return t;
            }
        }
    }
    return ns->reaper;
}

// Under task_list_lock for writing; reaps through the dead list after the lock.
void children_reparent(task_record* father, list_node* dead) {
    // Tracees are let go first: the trap below relies on no child still being traced by the
    // exiting task.
    if (!traces_nobody(father)) tracer_exit_release(father);
    task_record* reaper = reaper_choose(father);
    list_for_each_entry_safe(p, n, &father->children, task_record, sibling_link) {
        task_record* t = p;
        do {
            t->natural_parent = reaper;
            if (t->parent == father) {
                if (task_traced(t)) __builtin_trap();
                t->parent = reaper;
            }
            // Sent to a thread that asked for it even when the new parent is just another thread
            // of the same process.
            if (t->parent_death_signal) signal_send_info(int(t->parent_death_signal), signal_info_none, t, true);
            t = thread_group_next(t);
        } while (t != p);
        list_move_tail(&p->sibling_link, &reaper->children);
        // A dead child is already being reaped elsewhere. One adopted within the same process has
        // the same parent process as before, so nobody needs telling.
        if (p->exit_phase == exit_phase_dead) continue;
        if (same_group(reaper, father)) continue;
        // The adopting process gets the ordinary child signal, whatever signal the creator had
        // chosen.
        p->exit_notify_signal = sig_chld;
        if (!task_traced(p) && p->exit_phase == exit_phase_zombie && group_empty(p) &&
            parent_notify_exit(p, sig_chld)) {
            // Marked dead under the lock, so no waiter picks it up as well. It is only queued
            // here, because task_reap takes task_list_lock itself.
            p->exit_phase = exit_phase_dead;
            list_add_tail(&p->tracer_link, dead);
        }
        process_group_orphan_check(p, father);
    }
}

// Whether the exiting task is to be reaped at once; sets its exit phase.
bool exit_notify(task_record* t) {
    bool reap;
    if (task_traced(t)) {
        // The tracer hears of it first; the real parent's signal only when it is the tracer.
        bool own = is_leader(t) && group_empty(t) && t->parent && t->natural_parent &&
                   same_group(t->parent, t->natural_parent);
        reap = parent_notify_exit(t, own ? t->exit_notify_signal : sig_chld);
    } else if (!is_leader(t)) reap = true;
    else if (group_empty(t)) reap = parent_notify_exit(t, t->exit_notify_signal);
    else reap = false;
    // A leader that ends before its threads becomes a zombie without its parent being told;
    // task_reap tells the parent when the last thread goes.
    t->exit_phase = reap ? exit_phase_dead : exit_phase_zombie;
    return reap;
}

// Runs after a grace period, so lockless readers that found the task have finished with it. It
// drops one reference, and other holders may keep the record longer.
void task_reap_after_grace(rcu_callback_head* head) {
    task_record* t = container_of(head, task_record, release_callback);
    tracepoint_fire(tracepoint_sched_process_free, t);
    task_record_put(t);
}

}  // namespace

// A group is orphaned when no member has a parent outside the group but in the same session. With
// a shell in group 100 and its job in group 200, both of session 100, the job's group is not
// orphaned while the shell lives. The caller holds task_list_lock; an empty group counts as
// orphaned.
bool process_group_orphaned_test(process_id_record* group, task_record* ignored) {
    task_record* p = nullptr;
    for (hash_link* l = hash_first(&group->tasks[id_link_group]); l && (p = group_member(l)); l = hash_next(l)) {
        if (p == ignored) continue;
        // A finished process with no threads left cannot keep the group attached.
        if (p->exit_phase && group_empty(p)) continue;
        task_record* parent = p->natural_parent;
        if (!parent || parent->id_number == 1) continue;
        // Group and session ids are read from the leader, whose links stand for the whole process.
        task_record* pl = parent->leader_task ? parent->leader_task : parent;
        if (task_id_record(pl, id_link_group) != group &&
            task_id_record(pl, id_link_session) == task_id_record(p, id_link_session))
            return false;
    }
    return true;
}

bool process_group_orphaned_locked() {
    rwlock_read_guard g(&task_list_lock);
    task_record* self = current_task();
    return process_group_orphaned_test(task_id_record(self->leader_task ? self->leader_task : self, id_link_group),
                                       nullptr);
}

// Called in two ways. With a null parent the task itself is leaving, so it is ignored as a member;
// with a parent given, the task is a child losing that parent and still counts.
void process_group_orphan_check(task_record* task, task_record* parent) {
    task_record* ignored = nullptr;
    if (!parent) {
        parent = task->natural_parent;
        ignored = task;
    }
    if (!parent) return;
    task_record* tl = task->leader_task ? task->leader_task : task;
    task_record* pl = parent->leader_task ? parent->leader_task : parent;
    process_id_record* group = task_id_record(tl, id_link_group);
    // A parent in the same group or in another session never kept the group attached, so its going
    // changes nothing.
    if (!group || task_id_record(pl, id_link_group) == group ||
        task_id_record(pl, id_link_session) != task_id_record(tl, id_link_session) ||
        !process_group_orphaned_test(group, ignored))
        return;
    bool stopped = false;
    task_record* p = nullptr;
    for (hash_link* l = hash_first(&group->tasks[id_link_group]); l && (p = group_member(l)); l = hash_next(l)) {
        if (p->signal_record && (p->signal_record->flags & process_flag_stopped)) stopped = true;
    }
    if (!stopped) return;
    // The hangup is queued before the continue, so a stopped process finds it waiting when it runs
    // again. Groups with no stopped process get neither.
    for (hash_link* l = hash_first(&group->tasks[id_link_group]); l && (p = group_member(l)); l = hash_next(l)) {
        signal_send_info(sig_hup, signal_info_private, p, true);
        signal_send_info(sig_cont, signal_info_private, p, true);
    }
}

// Does not return. The status is a wait status word, not a plain exit code; exit_call does the
// shifting.
void task_exit(u32 status) {
    task_record* t = current_task();
    profile_task_exit_notify(t);
    if (preempt_count() & (softirq_mask | hardirq_mask | nmi_unit)) panic_halt("exit in interrupt context");
    if (!t->id_number) panic_halt("an idle task tried to exit");
    // Set before the release starts, so the exit work runs under this limit whatever one the task
    // had when it died.
    current_thread()->user_address_limit = 0xbfffffff;
    if (t->task_flags & task_flag_exiting) {
        // A fault during exit: what is half released cannot be released again, so the task
        // parks for good instead of running the release a second time.
        log_printf(KERN_ALERT "fault while %s (%d) was exiting: parked\n", t->command_name, t->id_number);
        // User-lock lookups then give up on this owner instead of retrying for ever.
        __atomic_fetch_or(&t->task_flags, task_flag_exit_done, __ATOMIC_RELAXED);
        for (;;) {
            // Set again on every pass, since a stray wake-up would make the task runnable and
            // bring it back here.
            __atomic_store_n(&t->run_state, task_state_uninterruptible, __ATOMIC_SEQ_CST);
            run_scheduler();
        }
    }
    task_exit_release(status);
    // Preemption stays off from here until the task is marked dead, so it is not switched out
    // halfway through these last steps.
    preempt_disable();
    rcu_task_exit_cleanup(t);  // a section left open must not hold grace periods for ever
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    inherit_lock_wait(t);
    __atomic_store_n(&t->run_state, task_state_dead, __ATOMIC_SEQ_CST);
    // Enables preemption without rescheduling, leaving the final switch to the explicit call
    // below. A dead task is not picked again, so the trap is reached only if that rule breaks.
    preempt_enable_no_resched();
    run_scheduler();
    __builtin_trap();
}

void task_exit_release(u32 status) {
    task_record* t = current_task();
    trace_event_report(trace_event_exit, status);
    if (t->signal_record && t->handler_table) signal_exit_prepare(t);
    else __atomic_fetch_or(&t->task_flags, task_flag_exiting, __ATOMIC_SEQ_CST);
    // Makes the exiting flag visible before the lock is taken; the wait below proves nothing
    // without that order.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // A user-lock state lookup that saw this task not yet exiting holds the PI lock: once it
    // is free, that state is on the list the address-space release walks.
    inherit_lock_wait(t);
    task_memory_integrals_update(t);
    process_signal_record* sig = t->signal_record;
    // The atomic decrement lets exactly one thread see zero: three threads exiting together see 2,
    // 1 and 0. Steps for the whole process hang on this and so run once.
    bool group_dead = sig && __atomic_sub_fetch(&sig->live_threads, 1, __ATOMIC_ACQ_REL) == 0;
    if (group_dead) {
        posix_timers_delete_all(sig);
        interval_timers_exit(sig);
    }
    // Read while the address space is still attached; address_space_leave below takes it away.
    if (group_dead && t->own_address_space && t->own_address_space->hiwater_resident > sig->max_resident)
        sig->max_resident = t->own_address_space->hiwater_resident;
    accounting_collect_exit(status, group_dead);
    // Stored before exit_notify makes the task visible as a zombie, so a waiter finds the final
    // status.
    t->exit_status_word = status;
    task_stats_exit_send(t, group_dead);
    address_space_leave(t);
    if (group_dead) accounting_write_exit_record();
    tracepoint_fire(tracepoint_sched_process_exit, t);
    task_files_exit(t);
    event_task_exit(t);
    fs_context_exit(t);
    kernel_stack_check(t);
    thread_exit_arch();
    group_task_exit(t, true);
    // The tracer's breakpoint slots go with the last use (a tracer request may hold one).
    if (__atomic_load_n(&t->breakpoint_use_count, __ATOMIC_ACQUIRE) > 0) trace_breakpoint_use_put(t);

    list_node dead;
    list_init(&dead);
    rwlock_write_acquire_irq(&task_list_lock);
    children_reparent(t, &dead);
    rwlock_write_release_irq(&task_list_lock);
    // Every child must have moved to the reaper by now; one left behind would keep pointing at a
    // parent that is going away.
    if (!list_empty(&t->children)) __builtin_trap();
    list_for_each_entry_safe(p, n, &dead, task_record, tracer_link) {
        // Off the list first, because task_reap traps on a task whose tracer_link is still in one.
        list_del_init(&p->tracer_link);
        task_reap(p);
    }
    nsset_exit(t);

    rwlock_write_acquire_irq(&task_list_lock);
    // Only the end of the whole process can orphan a group, and the test comes before this task
    // can turn into a zombie.
    if (group_dead) process_group_orphan_check(t->leader_task, nullptr);
    bool reap = exit_notify(t);
    // A negative count marks a thread waiting for an exit to get this far; positive counts are
    // worked down in task_reap.
    if (sig && sig->notify_count < 0 && sig->group_exit_task) task_wake(sig->group_exit_task);
    rwlock_write_release_irq(&task_list_lock);
    if (reap) task_reap(t);
    user_lock_state_cache_free(t);
    // From here a user-lock lookup finding this owner gives up (-3) instead of retrying.
    __atomic_fetch_or(&t->task_flags, task_flag_exit_done, __ATOMIC_RELEASE);
    // No block-I/O context record exists yet, so there is none to release.
    if (t->splice_buffer_pipe) {
        pipe_record_free(static_cast<pipe_record*>(t->splice_buffer_pipe));
        t->splice_buffer_pipe = nullptr;
    }
    // Its pages dirtied since its last pause are charged to the next writer on this CPU: a
    // stream of short-lived writers is throttled like one long one.
    dirty_leftover_add(t->dirtied_pages);
    // The pages have been handed to the CPU's leftover above, so they must not be counted here as
    // well.
    t->dirtied_pages = 0;
}

// The waiter may run before this task has finished exiting. The completion is not touched after
// the signal, so the waiter may then discard it.
void task_exit_with_completion(completion_record* done, u32 status) {
    if (done) completion_signal(done);
    task_exit(status);
}

// Only the low byte of the code survives, moved to bits 8 to 15: 3 becomes 0x300, and so does 259.
void exit_call(u32 code) { task_exit((code & 0xff) << 8); }

void group_exit(u32 status) {
    if (status & 0x80) __builtin_trap();
    task_record* t = current_task();
    process_signal_record* sig = t->signal_record;
    if (sig && (sig->flags & process_flag_group_exit || sig->group_exit_task)) {
        // The process is already ending, so this thread takes over the code settled then and all
        // threads report the same one.
        status = sig->group_exit_code;
    } else if (sig && !group_empty(t->leader_task ? t->leader_task : t)) {
        spinlock_irqsave_guard g(&t->handler_table->lock);
        // Tested again under the lock: of several threads calling at once, the first fixes the
        // code and kills the others, and the rest adopt it.
        if (sig->flags & process_flag_group_exit || sig->group_exit_task) {
            status = sig->group_exit_code;
        } else {
            sig->group_exit_code = status;
            sig->flags = process_flag_group_exit;
            threads_kill_others(t);
        }
    }
    task_exit(status);
}

void group_exit_call(u32 code) { group_exit((code & 0xff) << 8); }

// Unlinks an exited task for good. It takes task_list_lock itself, so the caller must not hold it.
// A second pass follows when reaping the last thread makes a waiting leader reapable.
void task_reap(task_record* p) {
    for (;;) {
        task_record* leader = p->leader_task;
        __atomic_fetch_sub(&p->real_credentials->user->process_count, 1, __ATOMIC_RELAXED);
        // Its names in the process-information file systems go before its numbers do.
        pifs_task_exit_flush(p);
        rwlock_write_acquire_irq(&task_list_lock);
        process_signal_record* sig = p->signal_record;
        signal_handler_table* h = p->handler_table;
        if (!traces_nobody(p)) __builtin_trap();
        // Unlinking from the tracer has to come before the trap below, which insists that
        // tracer_link is in no list.
        if (task_traced(p)) tracee_unlink(p);
        if (p->tracer_link.next && !list_empty(&p->tracer_link)) __builtin_trap();
        if (h) spinlock_acquire(&h->lock);
        if (is_leader(p)) {
            if (sig) sig->terminal = nullptr;
        } else if (sig) {
            // Counts down the threads that the waiting one still needs gone, and wakes it at zero.
            if (sig->notify_count > 0 && --sig->notify_count == 0 && sig->group_exit_task)
                task_wake(sig->group_exit_task);
            // Done while the task is still in the thread ring, or the next thread could not be
            // found from it.
            if (sig->current_target == p) sig->current_target = thread_group_next(p);
            // A thread's counters would vanish with its record, so they are added to the process
            // here. A leader's own stay in its record.
            sig->user_time += p->user_time;
            sig->system_time += p->system_time;
            sig->guest_time += p->guest_time;
            sig->minor_faults += p->minor_faults;
            sig->major_faults += p->major_faults;
            sig->voluntary_switches += p->voluntary_switches;
            sig->involuntary_switches += p->involuntary_switches;
            // Whole units of 512 only: 5000 gives 9, and the remainder is dropped.
            sig->blocks_in += u32(p->io_accounting[4] / 512);
            sig->blocks_out += u32(p->io_accounting[5] / 512);
            for (int i = 0; i < 7; i++) sig->io_accounting[i] += p->io_accounting[i];
        }
        if (sig) {
            cpu_timers_thread_exit(p);
            // Tested before the decrement, so 1 means this is the last thread.
            if (sig->thread_count == 1) cpu_timers_process_exit(p);
            sig->thread_count--;
        }
        thread_count--;
        task_id_unlink(p, id_link_task);
        // Only a leader is in the group, session, process and children lists, so only a leader is
        // taken out of them.
        if (is_leader(p)) {
            task_id_unlink(p, id_link_group);
            task_id_unlink(p, id_link_session);
            list_del_init(&p->all_tasks_link);
            list_del_init(&p->sibling_link);
            this_cpu(process_count_cpu)--;
        }
        list_del_init(&p->thread_group_link);
        signal_queue_flush(&p->pending);
        // Cleared under the table's lock, so whoever takes that lock later finds the task without
        // handlers. The signal record stays until task_record_release.
        p->handler_table = nullptr;
        if (h) spinlock_release(&h->lock);
        // Comes after the unlock, since dropping the last reference may free the table together
        // with its lock.
        handler_table_put(h);
        thread_flag_clear(p->stack, tif_signal_pending);
        // The last thread of a process whose leader already ended makes the leader reapable.
        task_record* next = nullptr;
        // The ring was left above, so the leader sees itself alone once its last thread is gone.
        // It is reaped here only if its parent does not want to wait for it.
        if (leader != p && leader->exit_phase == exit_phase_zombie && group_empty(leader) &&
            parent_notify_exit(leader, leader->exit_notify_signal)) {
            leader->exit_phase = exit_phase_dead;
            next = leader;
        }
        rwlock_write_release_irq(&task_list_lock);
        thread_release_arch(p);
        // Queued after the task has left the lists, so new lookups cannot find it and the grace
        // period covers the earlier ones.
        rcu_defer_call(&p->release_callback, task_reap_after_grace);
        if (!next) return;
        p = next;
    }
}

int task_free_notifier_register(notify_block* block) { return notify_chain_atomic_add(&task_free_chain, block); }

int task_free_notifier_unregister(notify_block* block) {
    return notify_chain_atomic_remove(&task_free_chain, block);
}

// Gives back what the record still holds. A task that never exited is logged but released all the
// same.
void task_record_release(task_record* t) {
    if (!t->exit_phase) log_printf(KERN_WARNING "releasing %s, which never exited\n", t->command_name);
    // The callbacks run first, while credentials and signal record are still attached.
    notifier_chain_call_atomic(&task_free_chain.first, 0, t);
    event_task_contexts_check_gone(t);
    security_task_free(t);
    creds_exit(t);
    process_signal_put(t->signal_record);
    t->signal_record = nullptr;
    // A profiling tool may take the record over; it frees it then.
    if (profile_task_free_handoff(t)) return;
    task_record_free(t);
}

}  // namespace kern
