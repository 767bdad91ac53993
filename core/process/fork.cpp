// Process creation: fork_task checks the flags and wakes the child that task_copy builds.
// task_copy shares or copies each part of the running task in a fixed order; a failing step
// undoes the finished ones in exact reverse order (the unwinding labels at the end).
#include "pseudofs/pifs.h"
#include "base/lib/string.h"
#include "core/signals/interval_timer.h"
#include "base/log.h"
#include "base/rwlock.h"
#include "base/security_hooks.h"
#include "base/spinlock.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/process/clone_flags.h"
#include "core/identity/credentials.h"
#include "core/identity/namespace_set.h"
#include "core/identity/per_user.h"
#include "core/process/process_id.h"
#include "core/process/resource_limits.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/process/task_address_space.h"
#include "core/process/task_life.h"
#include "core/process/task_list.h"
#include "core/signals/trace.h"
#include "core/process/task_record.h"
#include "vfs/events/signal_fd.h"
#include "irq_time/time/tick.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/objects/sized_alloc.h"
#include "memory/objects/slab.h"
#include "sched/classes/auto_group.h"
#include "sched/waits/completion.h"
#include "sched/core/run_queue.h"
#include "services/delay_accounting.h"
#include "services/task_stats.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/objects/fs_context.h"
#include "x86/entry/register_frame.h"
#include "x86/task/thread_copy.h"
#include "services/freezer.h"
#include "base/probes/probe.h"
#include "services/group_hooks.h"
#include "services/module.h"
#include "trace/function/graph_tracer.h"
#include "trace/perf/pmc.h"
#include "vfs/exec/exec.h"
#include "sched/core/sched_trace.h"
#include "core/process/task_trace.h"

namespace kern {

// Raised in step 24 under the task-list write lock, for threads and processes alike but not for
// idle tasks. Step 5 compares it with the maximum without that lock, so forks running at once may
// each pass on the same value; the limit is approximate.
s32 thread_count;
s32 thread_count_max = 4096;
// Counts each task_copy that succeeds, threads and idle tasks included. It is a running total that
// wraps at 32 bits, not a number of live tasks.
u32 fork_count_total;
// Counts processes, not threads, on the CPU that created them. One CPU's slot means little alone;
// process_count_all_cpus adds them up.
KERN_PERCPU(s32, process_count_cpu);

#if !KERN_IMAGE
int task_copy_fail_step;
#endif

namespace {

slab_cache_record* task_cache;
slab_cache_record* handler_cache;
slab_cache_record* signal_cache;

// Tests make one step fail in turn through this (never in the image).
bool injected(int step) {
#if KERN_IMAGE
    (void)step;
    return false;
#else
    // The numbers follow the step comments in task_copy, so setting 12 makes the handler-table
    // copy fail and exercises the unwinding from the fs label down.
    return task_copy_fail_step == step;
#endif
}

// Runs when the slab builds an object, not at each allocation. The lock and wait queue therefore
// stay valid while a freed table is reused, and copy_handlers fills in only the reference count
// and the actions.
void handler_table_ctor(void* object) {
    auto* h = static_cast<signal_handler_table*>(object);
    spinlock_init(&h->lock, "handler_table.lock");
    wait_head_init(&h->signal_file_waiters);
}

// The first fork creates the caches if the slab allocator is up by then. The acquire load pairs
// with the release store in process_caches_init, so whoever sees task_cache set also sees the
// other two cache pointers.
bool caches_ready() { return __atomic_load_n(&task_cache, __ATOMIC_ACQUIRE) || (slab_ready() && !process_caches_init()); }

// Frees the record without looking at use_count or the shared signal queue. process_signal_put
// does that work first; the unwinding in task_copy calls this directly, since there the record is
// new and nobody else holds it.
void process_signal_free(process_signal_record* sig) {
    task_stats_group_free(sig);
    cache_object_free(signal_cache, sig);
}

// Finds the zone through the stack's own page, so the stack must still be allocated when this is
// called, also for the -1 in task_record_free.
void stack_statistic(thread_record* stack, int delta) {
    zone_counter_mod(page_zone(virt_to_page(stack)), stat_kernel_stacks, delta);
}

// Relies on p still holding the parent's table pointer from the record copy: sharing needs only
// one more count. On failure p->files remains the parent's uncounted pointer, which is why
// task_copy then skips the files label and does not drop the parent's table.
int copy_files(u32 flags, task_record* p) {
    descriptor_table* old = p->files;
    if (!old) return 0;
    if (flags & clone_share_files) {
        __atomic_fetch_add(&old->count, 1, __ATOMIC_RELAXED);
        return 0;
    }
    if (injected(10)) return -enomem;
    int err;
    descriptor_table* t = fd_table_dup(old, &err);
    if (!t) return err;
    p->files = t;
    return 0;
}

int copy_fs(u32 flags, task_record* p) {
    fs_context* fs = p->fs;
    if (!fs) return 0;
    if (flags & clone_share_fs_context) {
        spinlock_guard g(&fs->lock);
        // No new user may join while an exec is under way on this context. The test and the
        // increment share one lock hold, so an exec cannot begin between them.
        if (fs->in_exec) return -eagain;
        fs->users++;
        return 0;
    }
    fs_context* copy = injected(11) ? nullptr : fs_context_copy(fs);
    if (!copy) return -enomem;
    p->fs = copy;
    return 0;
}

int copy_handlers(u32 flags, task_record* p) {
    signal_handler_table* parent = current_task()->handler_table;
    if (!parent) return 0;
    if (flags & clone_share_handlers) {
        __atomic_fetch_add(&parent->ref_count, 1, __ATOMIC_RELAXED);
        return 0;
    }
    // Allocated without alloc_zero, because clearing the object would wipe out the lock and wait
    // queue set up by the constructor.
    auto* h = injected(12) ? nullptr : static_cast<signal_handler_table*>(slab_cache_alloc_plain(handler_cache, alloc_kernel));
    if (!h) return -enomem;
    h->ref_count = 1;
    {
        // Other threads may share the parent's table and change an action meanwhile; the lock
        // keeps the copy from catching one half written.
        spinlock_irqsave_guard g(&parent->lock);
        memcpy(h->actions, parent->actions, sizeof(h->actions));
    }
    p->handler_table = h;
    return 0;
}

int copy_signal_record(u32 flags, task_record* p) {
    // A thread keeps the caller's record, and its counts go up only in step 23, once nothing can
    // fail any more. An earlier failure thus has no count to give back, which the signal label
    // relies on.
    if (flags & clone_thread) return 0;
    auto* sig = injected(13) ? nullptr
                             : static_cast<process_signal_record*>(slab_cache_alloc_plain(signal_cache, alloc_kernel | alloc_zero));
    if (!sig) return -enomem;
    task_record* cur = current_task();
    process_signal_record* old = cur->signal_record;
    sig->use_count = sig->live_threads = sig->thread_count = 1;
    wait_head_init(&sig->child_wait);
    // Marks the first process of a new id namespace. The check at the top of task_copy reads the
    // same flag to refuse such a process a sibling.
    if (flags & clone_new_id_ns) sig->flags |= process_flag_unkillable;
    sig->current_target = p;
    list_init(&sig->shared_pending.queued);
    list_init(&sig->posix_timers);
    spinlock_init(&sig->cputime_lock, "process_signal.cputime_lock");
    for (auto& l : sig->cpu_timer_lists) list_init(&l);
    rw_sem_init(&sig->thread_group_change);
    mutex_init_named(&sig->creds_change_mutex, "process_signal.creds_change", nullptr);
    interval_timer_real_init(sig);
    auto_group_fork(sig);   // the creator's session group
    if (old) {
        task_record* leader = cur->leader_task ? cur->leader_task : cur;
        // The limits belong to the whole process, so the leader's lock guards them, whichever
        // thread is forking. Holding it over the copy gives the child one consistent set.
        spinlock_irqsave_guard g(&leader->task_pointer_lock);
        memcpy(sig->limits, old->limits, sizeof(sig->limits));
        sig->oom_adjust = old->oom_adjust;
        sig->oom_score_adjust = old->oom_score_adjust;
        sig->oom_score_adjust_min = old->oom_score_adjust_min;
        // Whichever bits the parent has set, the child gets just process_has_subreaper; the
        // parent's own bits are not passed on.
        if (old->subreaper_bits) sig->subreaper_bits = process_has_subreaper;
    } else {
        resource_limits_default(sig->limits);
    }
    if (sig->limits[resource_limit_cpu].current != resource_unlimited) {
        // Turns seconds into ticks of 10 ms: a limit of 5 gives 500. Widening to 64 bits before
        // the multiplication keeps a large limit from wrapping.
        sig->expiry_cache_prof = u64(sig->limits[resource_limit_cpu].current) * 100;
        sig->cputime_running = 1;
    }
    p->signal_record = sig;
    return 0;
}

int copy_address_space(u32 flags, task_record* p) {
    p->minor_faults = p->major_faults = 0;
    p->voluntary_switches = p->involuntary_switches = 0;
    p->hung_switch_count = 0;
    address_space_record* old = current_task()->own_address_space;
    // The record copy left the parent's pointers here without a count. They are cleared before
    // anything can fail, and a task whose parent has no address space of its own keeps them null.
    p->own_address_space = p->active_address_space = nullptr;
    if (!old) return 0;
    address_space_record* space;
    if (flags & clone_share_memory) {
        __atomic_fetch_add(&old->user_count, 1, __ATOMIC_RELAXED);
        space = old;
    } else {
        space = injected(14) ? nullptr : address_space_duplicate(old);
        if (!space) return -enomem;
        // The copy runs the same program: what it was made from goes along, counted.
        if (!space->exe_file) space->exe_file = address_space_exe_file_get(old);
        // The same format built it: a dump of the copy is that format's to write.
        if (!space->format && old->format && module_ref_try_get(old->format->owner)) space->format = old->format;
    }
    // A shared space keeps the owner it has; the child becomes owner only where none is set.
    space->owner = space->owner ? space->owner : p;
    p->own_address_space = p->active_address_space = space;
    return 0;
}

}  // namespace

int process_caches_init() {
    // Kept a handler table for a grace period after it is freed: an event-poll entry being
    // removed may still take the lock of its signal-descriptor queue.
    handler_cache = slab_cache_create("signal_handler_table", sizeof(signal_handler_table), 0, slab_destroy_by_rcu,
                                      handler_table_ctor);
    signal_cache = slab_cache_create("process_signal_record", sizeof(process_signal_record), 0, 0, nullptr);
    signal_entry_cache_init();
    slab_cache_record* t = slab_cache_create("task_record", sizeof(task_record), 16, 0, nullptr);
    if (!handler_cache || !signal_cache || !t) return -enomem;
    // Stored last and only when all three caches exist, because caches_ready takes a non-null
    // task_cache as the sign that every one of them may be used.
    __atomic_store_n(&task_cache, t, __ATOMIC_RELEASE);
    return 0;
}

// The caller must already hold a reference or otherwise know the record is alive; a relaxed
// increment cannot rescue one whose count has reached zero.
void task_record_get(task_record* t) { __atomic_fetch_add(&t->use_count, 1, __ATOMIC_RELAXED); }

void task_record_put(task_record* t) {
    // Release on each drop and acquire on the last make every holder's earlier writes visible
    // before the record is torn down.
    if (__atomic_sub_fetch(&t->use_count, 1, __ATOMIC_ACQ_REL) == 0) task_record_release(t);
}

void handler_table_put(signal_handler_table* table) {
    if (table && __atomic_sub_fetch(&table->ref_count, 1, __ATOMIC_ACQ_REL) == 0) {
        // Event-poll entries on its signal-descriptor queue unlink themselves first.
        signal_fd_task_exit_wake(table);
        cache_object_free(handler_cache, table);
    }
}

void process_signal_put(process_signal_record* sig) {
    if (sig && __atomic_sub_fetch(&sig->use_count, 1, __ATOMIC_ACQ_REL) == 0) {
        signal_queue_flush(&sig->shared_pending);   // queued entries hold their user's count
        auto_group_exit(sig);
        process_signal_free(sig);
    }
}

// Takes no notice of use_count: the caller must know that nobody else can reach the task. The
// statistic goes down before the stack is freed, and the record goes last because each step before
// it reads from it.
void task_record_free(task_record* t) {
    delay_record_release(t);
    stack_statistic(t->stack, -1);
    thread_stack_free(t->stack);
    graph_return_stack_free_task(t);
    return_probe_task_flush(t);
    cache_object_free(task_cache, t);
}

// The slots are read one after another without a lock, so the sum is an estimate while processes
// come and go.
s32 process_count_all_cpus() {
    s32 sum = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++) sum += __atomic_load_n(&per_cpu(process_count_cpu, cpu), __ATOMIC_RELAXED);
    return sum;
}

// Returns the linked but not yet running child, or an error pointer. A null id asks for a new one;
// &initial_id_record makes an idle task. Flag combinations are checked in fork_task, so a direct
// caller must keep those rules itself, and clone_thread needs a caller that has a signal record.
task_record* task_copy(u32 flags, uptr stack_start, register_frame* frame, u32 stack_size, u32 child_tid_address,
                       process_id_record* id, int trace_event) {
    task_record* cur = current_task();
    bool group_callbacks_done = false;
    if ((flags & clone_sibling) && cur->signal_record && (cur->signal_record->flags & process_flag_unkillable))
        return err_ptr<task_record>(-einval);
    // Asked before anything is allocated, so a refusal has nothing to undo.
    int err = security_task_create(flags);
    if (err) return err_ptr<task_record>(err);
    if (!caches_ready()) return err_ptr<task_record>(-enomem);

    // Step 2: the record and its stack.
    thread_prepare_copy(cur);
    auto* p = injected(1) ? nullptr : static_cast<task_record*>(slab_cache_alloc_plain(task_cache, alloc_kernel));
    if (!p) return err_ptr<task_record>(-enomem);
    auto* stack = injected(2) ? nullptr : static_cast<thread_record*>(pages_get_free_address(alloc_kernel | alloc_zero, 1));
    if (!stack) {
        cache_object_free(task_cache, p);
        return err_ptr<task_record>(-enomem);
    }
    // Failures up to here free the pieces by hand. task_record_free would also lower the stack
    // statistic and release fields that still hold the parent's values or none at all.
    if (injected(3) || task_record_duplicate_arch(p, cur)) {
        pages_free_by_address(stack, 1);
        cache_object_free(task_cache, p);
        return err_ptr<task_record>(-enomem);
    }
    p->stack = stack;
    *stack = *current_thread();
    // The thread record was copied whole, so it still names the parent as owner and carries its
    // flags. A pending reschedule was meant for the parent alone.
    stack->owner_task = p;
    thread_flag_clear(stack, tif_need_resched);
    *reinterpret_cast<u32*>(stack + 1) = stack_end_marker;
    // Two references from the start, so a single task_record_put cannot free the record; fork_task
    // takes a third while it waits for a vfork child.
    p->use_count = 2;
    p->block_trace_sequence = 0;
    // Must be cleared before the first goto: task_record_free releases this field, and would
    // otherwise release the parent's record.
    p->delay_record = nullptr;  // the parent's until step 6 gives the child its own
    p->splice_buffer_pipe = nullptr;
    p->dirty_tag_run = nullptr;  // a write call's, never the child's
    stack_statistic(stack, 1);
    // The function tracer's pid selection names processes, not their children: a child
    // starts unselected and in no tracer walk.
    p->trace_state = 0;
    p->trace_recursion_bits = 0;
    graph_return_stack_init_task(p);
    spinlock_init(&p->inherit_lock, "task.inherit_lock");
    prio_list_head_init(&p->inherit_waiters);
    p->inherit_blocked_on = nullptr;

    // Step 3: the process limit of the user.
    {
        // The credentials are still the parent's, uncounted, so a refusal goes to free and not to
        // count. With a limit of 100, a user at 99 passes and one at 100 gets -eagain, unless it
        // is the root user or the caller has one of the two capabilities.
        per_user_record* user = p->real_credentials->user;
        if (u32(__atomic_load_n(&user->process_count, __ATOMIC_RELAXED)) >=
                task_limit_current(cur, resource_limit_processes) &&
            user != &root_user_record && !capability_check(capability_sys_admin) &&
            !capability_check(capability_sys_resource)) {
            err = -eagain;
            goto free;
        }
    }
    __atomic_fetch_and(&cur->task_flags, ~task_flag_over_process_limit, __ATOMIC_RELAXED);

    // Step 4: credentials (counting the new task in the user's process count).
    err = injected(4) ? -enomem : creds_copy_for_fork(p, flags);
    if (err) goto free;

    // Step 5: the thread limit.
    if (__atomic_load_n(&thread_count, __ATOMIC_RELAXED) >= thread_count_max || injected(5)) {
        err = -eagain;
        goto count;
    }

    // Step 6: what the child starts afresh.
    p->task_bits &= u8(~task_bit_has_execed);
    delay_record_attach(p);
    p->task_flags = (p->task_flags & ~(task_flag_used_privilege | task_flag_wq_worker)) | task_flag_forked_no_exec;
    list_init(&p->children);
    list_init(&p->sibling_link);
    p->rcu_read_nesting = 0;
    p->rcu_unlock_special = 0;
    list_init(&p->rcu_blocked_link);
    p->rcu_blocking_node = nullptr;
    p->vfork_waiter = nullptr;
    spinlock_init(&p->task_pointer_lock, "task.pointer_lock");
    list_init(&p->pending.queued);
    p->pending.signals.bits = 0;
    p->user_time = p->system_time = p->user_time_scaled = p->system_time_scaled = 0;
    p->guest_time = p->prev_user_time = p->prev_system_time = 0;
    p->timer_slack_default = cur->timer_slack;
    memset(p->io_accounting, 0, sizeof(p->io_accounting));
    task_memory_integrals_clear(p);
    p->cpu_timer_expiry_prof = p->cpu_timer_expiry_virt = 0;
    p->cpu_timer_expiry_sched = 0;
    for (auto& l : p->cpu_timer_lists) list_init(&l);
    {
        // Start times from the tick until a finer clock exists.
        u64 ns = tick_count_read() * 10000000ull;
        // Splits the 64-bit nanoseconds into a low and a high word. At tick 500 the time is
        // 5000000000 ns, stored as 705032704 in [0] and 1 in [1].
        p->monotonic_start[0] = p->boot_start_time[0] = u32(ns);
        p->monotonic_start[1] = p->boot_start_time[1] = u32(ns >> 32);
    }
    p->block_io_context = nullptr;
    // Held until the thread has joined its group, so that the group does not change under it.
    // Every failure from here on passes the events label, which releases it; the successful path
    // does so after dropping the two locks.
    if (flags & clone_thread) rw_sem_read(&cur->signal_record->thread_group_change);

    // Step 7: memory-placement state.
    p->page_spread_rotor = p->slab_spread_rotor = -1;
    p->memory_nodes_sequence = 0;
    p->mutex_blocked_on = nullptr;
    memset(p->memgroup_batch, 0, sizeof(p->memgroup_batch));
    // The parent's control groups, with a reference on their set.
    group_task_fork(p);

    // Step 8: the scheduler.
    fork_sched_setup(p);

    // Step 9: event contexts (copies of the inherited events); no semaphore undo records in
    // this system.
    p->event_contexts[0] = p->event_contexts[1] = nullptr;
    list_init(&p->event_list);
    p->sem_undo_list = nullptr;
    // Failure goes to events because some contexts may exist already. Both pointers were set to
    // null just before, so the cleanup there cannot reach the parent's contexts.
    err = injected(9) ? -enomem : event_task_init(p);
    if (err) goto events;
    group_fork_callbacks_run(p);
    // Tells group_task_exit in the unwinding whether the fork callbacks have run for this child.
    group_callbacks_done = true;

    // Each goto below names the last step that succeeded, not the one that failed. If
    // copy_handlers fails, the jump to fs undoes the fs context, then the files, and leaves alone
    // the handler table, which is still the parent's.
    err = copy_files(flags, p);
    if (err) goto events;
    err = copy_fs(flags, p);
    if (err) goto files;
    err = copy_handlers(flags, p);
    if (err) goto fs;
    err = copy_signal_record(flags, p);
    if (err) goto handlers;
    err = copy_address_space(flags, p);
    if (err) goto signal;
    err = injected(15) ? -enomem : nsset_copy_for_fork(flags, p);
    if (err) goto space;
    // Step 16: no block-I/O contexts in this system.
    err = injected(17) ? -enomem : thread_copy_for_child(flags, stack_start, stack_size, p, frame);
    if (err) goto io;

    // Step 18: the id.
    if (id != &initial_id_record) {
        // Made after the other steps that allocate. Only the pending-signal check can fail after
        // it, and that path destroys the id itself, so no label has to.
        id = injected(18) ? nullptr : id_record_create(task_id_namespace(cur) ? task_id_namespace(cur) : &initial_id_namespace);
        if (!id) {
            err = -enomem;
            goto io;
        }
    }
    // This is the number at index 0 of the id, whereas fork_task returns the number as the
    // caller's namespace sees it; the two can differ.
    p->id_number = id->numbers[0].number;
    p->thread_group_id = (flags & clone_thread) ? cur->thread_group_id : p->id_number;

    // Step 19.
    p->start_tid_address = (flags & clone_child_set_tid) ? child_tid_address : 0;
    p->exit_tid_address = (flags & clone_child_clear_tid) ? child_tid_address : 0;
    p->block_plug = nullptr;
    p->robust_lock_list = 0;
    p->inherit_state_cache = nullptr;
    list_init(&p->inherit_state_list);
    // A child running beside its parent in the same memory must not take signals on the same
    // alternate stack. After vfork the parent sleeps, so the setting may stay.
    if ((flags & clone_share_memory) && !(flags & clone_vfork)) p->alt_stack_base = p->alt_stack_size = 0;
    // These flags came along with the copied thread record and concern the tracing of the parent.
    thread_flag_clear(stack, tif_single_step);
    thread_flag_clear(stack, tif_syscall_trace);
    thread_flag_clear(stack, tif_syscall_emu);

    // Step 20.
    if (flags & clone_thread) p->exit_notify_signal = -1;
    else if (flags & clone_sibling) p->exit_notify_signal = (cur->leader_task ? cur->leader_task : cur)->exit_notify_signal;
    else p->exit_notify_signal = s32(flags & clone_exit_signal_mask);
    p->parent_death_signal = 0;
    p->exit_phase = 0;
    p->exit_status_word = 0;
    p->dirtied_pages = 0;
    p->dirty_pause_threshold = 32;
    p->dirty_pause_start = 0;
    // Right for a process; step 23 replaces it with the caller's leader for a thread.
    p->leader_task = p;
    list_init(&p->thread_group_link);

    // Steps 21-22: linking, under the task-list lock and the caller's handler-table lock.
    rwlock_write_acquire_irq(&task_list_lock);
    if (flags & (clone_sibling | clone_thread)) {
        p->natural_parent = cur->natural_parent;
        p->parent_exec_generation = cur->parent_exec_generation;
    } else {
        p->natural_parent = cur;
        p->parent_exec_generation = cur->self_exec_generation;
    }
    if (cur->handler_table) spinlock_acquire(&cur->handler_table->lock);
    // A signal that arrived during the copy is delivered first; the call then restarts.
    if ((cur->signal_record && signal_pending_recalc(cur)) || injected(22)) {
        thread_flag_set(cur->stack, tif_signal_pending);
        if (cur->handler_table) spinlock_release(&cur->handler_table->lock);
        rwlock_write_release_irq(&task_list_lock);
        // The initial record is shared and permanent, so only an id created by this call is
        // destroyed.
        if (id != &initial_id_record) id_record_destroy(id);
        err = -erestart_no_intr;
        goto io;
    }
    // Step 23.
    if (flags & clone_thread) {
        process_signal_record* sig = cur->signal_record;
        // Nothing can fail from here on, so the shared counts and lists may change without a way
        // to undo them.
        sig->thread_count++;
        __atomic_fetch_add(&sig->live_threads, 1, __ATOMIC_RELAXED);
        __atomic_fetch_add(&sig->use_count, 1, __ATOMIC_RELAXED);
        p->leader_task = cur->leader_task ? cur->leader_task : cur;
        list_add_tail(&p->thread_group_link, &p->leader_task->thread_group_link);
    }
    // Step 24.
    if (p->id_number) {
        list_init(&p->traced_tasks);
        list_init(&p->tracer_link);
        p->breakpoint_use_count = 1;
        p->job_control_flags = 0;
        p->trace_flags = 0;
        p->parent = p->natural_parent;
        trace_fork_link(p, flags, trace_event);
        if (p->exit_notify_signal >= 0) {
            // Number 1 is its namespace's first process: the reaper of orphans, which default
            // actions never end (only a forced signal does) and whose exit would halt the system.
            id_namespace* ns = task_id_namespace(cur) ? task_id_namespace(cur) : &initial_id_namespace;
            if (id_record_number_ns(id, ns) == 1) {
                ns->reaper = p;
                p->signal_record->flags |= process_flag_unkillable;
            }
            p->signal_record->leader_id = id;
            p->signal_record->terminal = cur->signal_record ? cur->signal_record->terminal : nullptr;
            task_record* cl = cur->leader_task ? cur->leader_task : cur;
            // The child joins the process group and session of the caller's leader, which holds
            // these links for all its threads.
            task_id_link(p, id_link_group, task_id_record(cl, id_link_group));
            task_id_link(p, id_link_session, task_id_record(cl, id_link_session));
            list_add_tail(&p->sibling_link, &p->natural_parent->children);
            // Only processes enter this list. Threads are found through their leader's
            // thread_group_link.
            list_add_tail(&p->all_tasks_link, &all_tasks);
            // The list lock keeps interrupts off, so the task cannot move to another CPU in the
            // middle of the increment.
            this_cpu(process_count_cpu)++;
        } else {
            list_init(&p->all_tasks_link);
        }
        task_id_link(p, id_link_task, id);
        thread_count++;
    } else {
        // An idle task: no id of its own to link, no place in the tree.
        for (auto& link : p->id_links) link.id = &initial_id_record;
        // Leaves the link pointing to itself, so the idle task is on no list.
        list_init(&p->all_tasks_link);
    }
    // Step 25.
    __atomic_fetch_add(&fork_count_total, 1, __ATOMIC_RELAXED);
    if (cur->handler_table) spinlock_release(&cur->handler_table->lock);
    rwlock_write_release_irq(&task_list_lock);
    if (flags & clone_thread) rw_sem_release_read(&cur->signal_record->thread_group_change);
    group_task_fork_link(p);
    tracepoint_fire(tracepoint_task_new, p, flags);
    return p;

io:
    // No block-I/O context to release.
    if ((flags & clone_new_id_ns) && p->namespaces && p->namespaces->id_ns)
        pifs_pidns_unmount(p->namespaces->id_ns);
    nsset_exit(p);
space:
    if (p->own_address_space) address_space_put(p->own_address_space);
    p->own_address_space = p->active_address_space = nullptr;
signal:
    // For a thread the record is the caller's and was never counted for the child, so it must be
    // left alone.
    if (!(flags & clone_thread)) {
        auto_group_exit(p->signal_record);
        process_signal_free(p->signal_record);
    }
handlers:
    handler_table_put(p->handler_table);
fs:
    fs_context_exit(p);
files:
    task_files_exit(p);
events:
    event_task_contexts_free(p);
    group_task_exit(p, group_callbacks_done);
    if (flags & clone_thread) rw_sem_release_read(&cur->signal_record->thread_group_change);
count:
    // Goes through the credentials to find the user, so it has to come before creds_exit lets go
    // of them.
    __atomic_fetch_sub(&p->active_credentials->user->process_count, 1, __ATOMIC_RELAXED);
    creds_exit(p);
free:
    // Frees directly although use_count is 2: the child was never linked or woken, so nobody else
    // holds those references.
    task_record_free(p);
    return err_ptr<task_record>(err);
}

int fork_task(u32 flags, uptr stack_start, register_frame* frame, u32 stack_size, u32 parent_tid_address,
              u32 child_tid_address) {
    task_record* cur = current_task();
    if (flags & clone_new_user_ns) {
        if (flags & clone_thread) return -einval;
        if (!capability_check(capability_sys_admin) || !capability_check(capability_setuid) ||
            !capability_check(capability_setgid))
            return -eperm;
    }
    // The three checks form a chain: clone_thread needs shared handlers, and shared handlers need
    // shared memory. A thread with its own memory therefore fails one of the last two. Handlers
    // are addresses, which mean something only in the memory they point into.
    if ((flags & clone_new_mount_ns) && (flags & clone_share_fs_context)) return -einval;
    if ((flags & clone_thread) && !(flags & clone_share_handlers)) return -einval;
    if ((flags & clone_share_handlers) && !(flags & clone_share_memory)) return -einval;
    int event = 0;
    // The low two bits of cs are the x86 privilege level, 3 for user mode; a fork made by the
    // kernel itself reports no event.
    if ((frame->cs & 3) == 3 && !(flags & clone_untraced)) {
        // clone_vfork decides first, whatever the exit signal. Otherwise an exit signal of
        // sig_chld in the low byte means a fork, and any other a clone.
        event = (flags & clone_vfork) ? trace_event_vfork : (flags & 0xff) == u32(sig_chld) ? trace_event_fork
                                                                                            : trace_event_clone;
        if (!trace_event_wanted(cur, event)) event = 0;
    }
    task_record* p = task_copy(flags, stack_start, frame, stack_size, child_tid_address, nullptr, event);
    if (is_err(p)) return int(ptr_err(p));
    tracepoint_fire(tracepoint_sched_process_fork, cur, p);
    // Read before the wake-up: afterwards the child may run and exit, so the reports and the
    // return value use this saved number instead of p.
    s32 nr = task_number_ns(p, id_link_task, task_id_namespace(cur));
    // Written while the child still waits to be woken, so a child sharing this memory finds the
    // number in place when it starts.
    if (flags & clone_parent_set_tid) user_write_4(reinterpret_cast<void*>(uptr(parent_tid_address)), u32(nr));
    completion_record vfork_done;
    if (flags & clone_vfork) {
        completion_init(&vfork_done);
        p->vfork_waiter = &vfork_done;
        // Keeps the record alive through the wait, since its lock is still needed if the wait is
        // cut short.
        task_record_get(p);
    }
    event_fork_notify(p);
    task_wake_new(p);
    if (event) trace_event_report(event, u32(nr));
    if (flags & clone_vfork) {
        bool done = true;
        // The parent sleeps until its child lets go of the memory: it counts as frozen there,
        // and freezes on its way out if a freeze came meanwhile.
        __atomic_fetch_or(&cur->task_flags, task_flag_freezer_skip, __ATOMIC_SEQ_CST);
        int killed = completion_wait_killable(&vfork_done);
        __atomic_fetch_and(&cur->task_flags, ~task_flag_freezer_skip, __ATOMIC_SEQ_CST);
        task_freezing_check();
        if (killed) {
            // The completion lives on this function's stack. A killed parent leaves while the
            // child may still be running, so the pointer is removed under the child's lock before
            // that stack goes away.
            spinlock_irqsave_guard g(&p->task_pointer_lock);
            p->vfork_waiter = nullptr;
            done = false;
        }
        task_record_put(p);
        if (done) trace_event_report(trace_event_vfork_done, u32(nr));
    }
    return nr;
}

}  // namespace kern
