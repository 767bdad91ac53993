// The task freezer: asking tasks to freeze, the frozen wait, the counting passes and the thaw.
//
//   running --kick--> woken --freezing check--> frozen (flag set, asleep uninterruptibly)
//      ^                                            |
//      +------ flag cleared by the task <--thaw-----+
#include "services/freezer.h"

#include "base/log.h"
#include "base/preempt.h"
#include "base/rwlock.h"
#include "base/sched_api.h"
#include "base/wake_source.h"
#include "core/kernel/system_thread.h"
#include "core/kernel/user_helper.h"
#include "core/process/task_list.h"
#include "core/process/time_convert.h"
#include "core/signals/signal.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/timekeeping.h"
#include "irq_time/timers/short_sleep.h"
#include "sched/core/run_queue.h"
#include "sched/core/tick.h"
#include "sched/work/work_queue.h"
#include "services/group_freezer.h"

namespace kern {

s32 freeze_in_progress_count;
u8 user_freezing;
u8 kernel_threads_freezing;
spinlock freezer_lock = SPINLOCK_INIT("freezer_lock");
u32 freeze_timeout_ms = 20000;
u8 oom_killer_off;

namespace {

void pass_pause_sleep() { sleep_us_range(1000, 2000); }

u32 flags_of(const task_record* t) { return __atomic_load_n(&t->task_flags, __ATOMIC_ACQUIRE); }

bool frozen(const task_record* t) { return flags_of(t) & task_flag_frozen; }

bool freezing_asked(task_record* t) {
    return __atomic_load_n(&freeze_in_progress_count, __ATOMIC_ACQUIRE) != 0 && task_should_freeze(t);
}

// Every thread of every process but the running one.
template <typename F>
void each_other_thread(F&& fn) {
    task_record* self = current_task();
    list_for_each_entry(leader, &all_tasks, task_record, all_tasks_link) {
        task_record* t = leader;
        do {
            if (t != self) fn(t);
            t = thread_group_next(t);
        } while (t != leader);
    }
}

// The freezing steps run from the suspend sequence in a task that may sleep.
void preemption_check() {
    if ((preempt_count() & ~preempt_active) != 0) __builtin_trap();
}

}  // namespace

void (*freeze_pass_pause)() = pass_pause_sleep;

bool task_should_freeze(task_record* t) {
    u32 f = flags_of(t);
    if (f & task_flag_no_freeze) return false;
    // A task past its exit (a zombie, or dead before its last switch) runs no freezing check
    // again: asking it would only make every pass time out.
    if (__atomic_load_n(&t->exit_phase, __ATOMIC_ACQUIRE) & (exit_phase_zombie | exit_phase_dead)) return false;
    if (__atomic_load_n(&kernel_threads_freezing, __ATOMIC_ACQUIRE) || freezer_task_in_freezing_group(t)) return true;
    return __atomic_load_n(&user_freezing, __ATOMIC_ACQUIRE) && !(f & task_flag_kernel_thread);
}

bool task_frozen_wait(bool check_stop) {
    task_record* self = current_task();
    bool was_frozen = false;
    s32 saved_state = __atomic_load_n(&self->run_state, __ATOMIC_RELAXED);
    debug_printf("%s enters the freezer\n", self->command_name);
    for (;;) {
        // The state first: a thaw between the flag's re-check and the switch finds the task
        // asleep or sets it running, so the scheduler call cannot miss it.
        __atomic_exchange_n(&self->run_state, task_state_uninterruptible, __ATOMIC_SEQ_CST);
        bool still;
        {
            spinlock_irq_guard g(freezer_lock);
            __atomic_fetch_or(&self->task_flags, task_flag_frozen, __ATOMIC_SEQ_CST);
            still = freezing_asked(self) && !(check_stop && system_thread_stop_requested());
            if (!still) __atomic_fetch_and(&self->task_flags, ~task_flag_frozen, __ATOMIC_SEQ_CST);
        }
        if (!still) break;
        was_frozen = true;
        run_scheduler();
    }
    debug_printf("%s leaves the freezer\n", self->command_name);
    __atomic_exchange_n(&self->run_state, saved_state, __ATOMIC_SEQ_CST);
    return was_frozen;
}

bool task_make_freezable() {
    {
        spinlock_irq_guard g(freezer_lock);
        __atomic_fetch_and(&current_task()->task_flags, ~task_flag_no_freeze, __ATOMIC_SEQ_CST);
    }
    return task_freezing_check();
}

bool task_freeze_kick(task_record* t) {
    spinlock_irqsave_guard g(freezer_lock);
    if (!freezing_asked(t) || frozen(t)) return false;
    if (!(flags_of(t) & task_flag_kernel_thread)) {
        // A user task freezes on its way through signal delivery: a pending flag sends it
        // there, whatever it waits for interruptibly.
        u32 saved;
        if (signal_handler_table* h = task_handler_table_lock(t, &saved)) {
            signal_wake(t, 0);
            task_handler_table_unlock(h, saved);
        }
    } else {
        // An uninterruptible kernel thread is left alone: it freezes at its next check.
        task_wake_in_state(t, task_state_interruptible);
    }
    return true;
}

void task_thaw(task_record* t) {
    spinlock_irqsave_guard g(freezer_lock);
    if (frozen(t)) task_wake(t);
}

int tasks_freeze_loop(bool user_only) {
    s64 start = mono_time_ns();
    // Compared as a wrap-safe difference of the count's low word.
    u32 deadline = u32(tick_count_read()) + ms_to_ticks(freeze_timeout_ms);
    if (!user_only) work_queues_freeze();
    u32 todo = 0, busy = 0;
    bool aborted = false;
    for (;;) {
        todo = 0;
        {
            rwlock_read_guard g(task_list_lock);
            each_other_thread([&](task_record* t) {
                if (!task_freeze_kick(t)) return;
                // Stopped or traced, it stays put; a skip-flagged wait counts as frozen.
                if (__atomic_load_n(&t->run_state, __ATOMIC_ACQUIRE) & task_state_stop_mask) return;
                if (flags_of(t) & task_flag_freezer_skip) return;
                todo++;
            });
        }
        busy = 0;
        if (!user_only) {
            busy = work_queues_freeze_busy() ? 1 : 0;
            todo += busy;
        }
        if (!todo || s32(u32(tick_count_read()) - deadline) > 0) break;
        if (wake_sources_active()) {
            aborted = true;
            break;
        }
        freeze_pass_pause();
    }
    s64 took = mono_time_ns() - start;
    u32 centiseconds = took > 0 ? u32(took / 10'000'000) : 0;
    if (!todo) {
        log_printf(KERN_INFO "(elapsed %u.%02u seconds) ", centiseconds / 100, centiseconds % 100);
        return 0;
    }
    log_printf(KERN_INFO "\n");
    log_printf(KERN_ERR "Freezing of tasks %s after %u.%02u seconds (%u tasks refusing to freeze, work busy %u):\n",
               aborted ? "aborted" : "failed", centiseconds / 100, centiseconds % 100, todo - busy, busy);
    if (!aborted) {
        rwlock_read_guard g(task_list_lock);
        each_other_thread([](task_record* t) {
            if (!(flags_of(t) & task_flag_freezer_skip) && freezing_asked(t) && !frozen(t)) task_print_state(t);
        });
    }
    return -ebusy;
}

int processes_freeze() {
    int err = user_helpers_forbid(user_helpers_freezing);
    if (err) return err;
    if (!user_freezing) __atomic_fetch_add(&freeze_in_progress_count, 1, __ATOMIC_SEQ_CST);
    log_printf(KERN_INFO "Freezing user space processes ... ");
    __atomic_store_n(&user_freezing, u8(1), __ATOMIC_RELEASE);
    err = tasks_freeze_loop(true);
    if (!err) {
        log_printf(KERN_INFO "done.");
        user_helpers_set_disabled(user_helpers_disabled);
        __atomic_store_n(&oom_killer_off, u8(1), __ATOMIC_RELEASE);
    }
    log_printf(KERN_INFO "\n");
    preemption_check();
    if (err) processes_thaw();
    return err;
}

int kernel_threads_freeze() {
    log_printf(KERN_INFO "Freezing remaining freezable tasks ... ");
    __atomic_store_n(&kernel_threads_freezing, u8(1), __ATOMIC_RELEASE);
    int err = tasks_freeze_loop(false);
    if (!err) log_printf(KERN_INFO "done.");
    log_printf(KERN_INFO "\n");
    preemption_check();
    if (err) kernel_threads_thaw();
    return err;
}

void processes_thaw() {
    if (user_freezing) __atomic_fetch_sub(&freeze_in_progress_count, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&user_freezing, u8(0), __ATOMIC_RELEASE);
    __atomic_store_n(&kernel_threads_freezing, u8(0), __ATOMIC_RELEASE);
    __atomic_store_n(&oom_killer_off, u8(0), __ATOMIC_RELEASE);
    log_printf(KERN_INFO "Restarting tasks ... ");
    work_queues_thaw();
    {
        rwlock_read_guard g(task_list_lock);
        each_other_thread(task_thaw);
    }
    user_helpers_set_disabled(user_helpers_enabled);
    run_scheduler();
    log_printf(KERN_INFO "done.\n");
}

void kernel_threads_thaw() {
    __atomic_store_n(&kernel_threads_freezing, u8(0), __ATOMIC_RELEASE);
    log_printf(KERN_INFO "Restarting kernel threads ... ");
    work_queues_thaw();
    {
        rwlock_read_guard g(task_list_lock);
        each_other_thread([](task_record* t) {
            if (flags_of(t) & (task_flag_kernel_thread | task_flag_wq_worker)) task_thaw(t);
        });
    }
    run_scheduler();
    log_printf(KERN_INFO "done.\n");
}

}  // namespace kern
