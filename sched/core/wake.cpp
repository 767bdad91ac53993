// Task wake-up: every way a sleeping task becomes runnable funnels into task_try_wake.
#include "base/hw.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/kernel/soft_interrupt.h"
#include "sched/core/clock.h"
#include "sched/core/run_queue.h"
#include "sched/core/sched_trace.h"
#include "sched/balance/domains.h"
#include "sched/work/work_queue.h"
#include "sched/core/sched_assert.h"
#include "sched/classes/task_group.h"
#include "sched/classes/weights.h"

namespace kern {

// Makes sleeping and new tasks runnable and gets the CPU that should run them to notice. A wake
// claims the task under its inherit lock, picks a CPU, then either enqueues the task under that
// CPU's run-queue lock or pushes it on the CPU's lock-free list, which the reschedule interrupt
// drains there. Both routes end in the same activation and preemption check. Where both locks are
// needed, the inherit lock is taken first and the run-queue lock inside it, with interrupts off.
static void no_resched_ipi(int) {}
// Starts as an empty function, so callers need no null test; the host CPU runner swaps in its own
// kick for the length of a run.
void (*send_resched_ipi)(int cpu) = no_resched_ipi;

namespace {

// Walks the class list from the top, and whichever of the two turns up first decides. Equal
// arguments give true, so task_preempt_check handles the same-class case before asking.
bool class_ranks_before(const sched_class_ops* a, const sched_class_ops* b) {
    for (const sched_class_ops* c = highest_sched_class(); c; c = c->next_class) {
        if (c == a) return true;
        if (c == b) return false;
    }
    return false;
}

// A CPU that is online and allowed for the task, preferring the one it is on.
int fallback_cpu(task_record* t, int cpu) {
    if (cpu_is_online(cpu) && cpu_mask_test(cpu, &t->allowed_cpus)) return cpu;
    for (int c = 0; c < max_cpus; ++c)
        if (cpu_is_online(c) && cpu_mask_test(c, &t->allowed_cpus)) return c;
    // No allowed CPU is online: widen the set rather than fail the wake-up.
    for (int c = 0; c < max_cpus; ++c)
        if (cpu_is_online(c)) {
            // The widening stays in the task's set after this wake. A task allowed only on offline
            // CPU 3, with CPU 0 online, gets CPU 0 and is then allowed on both.
            cpu_mask_set(c, &t->allowed_cpus);
            return c;
        }
    return this_cpu_id();
}

// The queue counters go to the waker's CPU, not the target's, and "local" means the two are the
// same. The caller must not migrate meanwhile; task_try_wake calls this with interrupts still off.
void wake_statistics_update(task_record* t, int cpu, int wake_flags) {
    run_queue* rq = this_run_queue();
    u64* st = t->fair.stats;
    if (cpu == this_cpu_id()) {
        rq->local_wake_count++;
        st[fair_stat_wakeups_local]++;
    } else {
        st[fair_stat_wakeups_remote]++;
    }
    if (wake_flags & wake_migrated) st[fair_stat_wakeups_migrate]++;
    rq->wake_count++;
    st[fair_stat_wakeups]++;
    if (wake_flags & wake_sync) st[fair_stat_wakeups_sync]++;
}

// Shared end of both wakes, for a task that never left its queue and for one just enqueued. The
// caller holds the lock of rq.
void task_wake_finish(run_queue* rq, task_record* t, int wake_flags) {
    tracepoint_fire(tracepoint_sched_wake, t, 1);
    task_preempt_check(rq, t, wake_flags);
    __atomic_store_n(&t->run_state, task_state_running, __ATOMIC_RELEASE);
    if (t->class_ops->woken_hook) t->class_ops->woken_hook(rq, t);
    // The first wake after an idle spell folds its length into a running average with weight 1/8:
    // average 800 and spell 1600 give 900. The signed shift lets a short spell lower the average,
    // and a spell over the cap sets it to the cap outright.
    if (rq->idle_since != 0) {
        u64 delta = rq->clock_ns - rq->idle_since;
        u64 max = 2 * migration_cost_ns;
        if (delta > max)
            rq->idle_avg = max;
        else
            rq->idle_avg += u64(s64(delta - rq->idle_avg) >> 3);
        rq->idle_since = 0;
    }
}

// Runs under the lock of rq, from the waker or from the target CPU's list drain. Clearing the bit
// along with the decrement keeps one sleep from being subtracted twice.
void task_wake_activate(run_queue* rq, task_record* t) {
    if (t->task_bits & task_bit_counted_uninterruptible) {
        rq->uninterruptible_count--;
        t->task_bits &= u8(~task_bit_counted_uninterruptible);
    }
    // The count was settled above; enqueue without task_activate's own test.
    task_enqueue(rq, t, enqueue_wakeup | enqueue_waking);
    t->queued = 1;
    task_wake_finish(rq, t, 0);
}

// Locks the task's run queue, retrying while its CPU changes (the inherit lock is held).
run_queue* lock_task_queue(task_record* t) {
    for (;;) {
        run_queue* rq = task_run_queue(t);
        spinlock_raw_acquire(&rq->lock);
        // The task may have moved between reading its queue and getting the lock. The lock only
        // pins the task if it is still the lock of the task's queue, so a mismatch starts over.
        if (rq == task_run_queue(t)) return rq;
        spinlock_raw_release(&rq->lock);
    }
}

}  // namespace

// Returns 1 if this call woke the task, 0 if its state has no bit of state_mask. A task still
// queued only needs its state set back. Otherwise the wake first waits until the old CPU has left
// the task, since enqueueing it elsewhere earlier would let two CPUs use one stack.
int task_try_wake(task_record* t, u32 state_mask, int wake_flags) {
    sched_assert(t && t->class_ops);
    u32 flags = spinlock_acquire_irqsave(&t->inherit_lock);
    if (!(u32(__atomic_load_n(&t->run_state, __ATOMIC_ACQUIRE)) & state_mask)) {
        spinlock_release_irqrestore(&t->inherit_lock, flags);
        return 0;
    }
    if (t->queued) {
        // Still on its queue: it has not finished going to sleep.
        run_queue* rq = lock_task_queue(t);
        // The first test was made without the queue lock, and the task may have been dequeued
        // since; only this one decides.
        if (t->queued) {
            task_wake_finish(rq, t, wake_flags);
            int cpu = int(rq->cpu);
            spinlock_raw_release(&rq->lock);
            wake_statistics_update(t, cpu, wake_flags);
            spinlock_release_irqrestore(&t->inherit_lock, flags);
            return 1;
        }
        spinlock_raw_release(&rq->lock);
    }
    while (__atomic_load_n(&t->running_on_cpu, __ATOMIC_ACQUIRE)) cpu_relax();

    // The state is overwritten just below, so whether this sleep was counted is kept in a bit for
    // task_wake_activate, which may run later on another CPU.
    if ((t->run_state & task_state_uninterruptible) && !(t->task_flags & task_flag_frozen))
        t->task_bits |= task_bit_counted_uninterruptible;
    else
        t->task_bits &= u8(~task_bit_counted_uninterruptible);
    __atomic_store_n(&t->run_state, task_state_waking, __ATOMIC_RELEASE);
    if (t->class_ops->waking_hook) t->class_ops->waking_hook(t);

    int cpu = t->class_ops->choose_cpu ? t->class_ops->choose_cpu(t, balance_wake, wake_flags)
                                       : task_cpu(t);
    // The class hook's answer is only a proposal. If it is unusable, the search starts from the
    // task's previous CPU, not from the rejected one.
    if (cpu < 0 || cpu >= max_cpus || !cpu_is_online(cpu) || !cpu_mask_test(cpu, &t->allowed_cpus))
        cpu = fallback_cpu(t, task_cpu(t));
    if (cpu != task_cpu(t)) {
        // From here the flags feed only the statistics; the activation passes 0 to the preemption
        // check.
        wake_flags |= wake_migrated;
        task_cpu_set(t, cpu);
    }
    if (t->task_flags & task_flag_wq_worker) work_worker_waking_hook(t, cpu);

    run_queue* target = cpu_run_queue(cpu);
    // For a CPU in another cache domain the task is handed over, so the waker never takes the
    // remote run-queue lock and that CPU does the enqueue itself.
    if (sched_feature(sched_feat_remote_wake) && cpu_cache_domain_id(this_cpu_id()) != cpu_cache_domain_id(cpu)) {
        clock_cpu_ns_raw(cpu);
        task_record* head = __atomic_load_n(&target->remote_wake_list, __ATOMIC_RELAXED);
        do {
            t->remote_wake_link = head;
        } while (!__atomic_compare_exchange_n(&target->remote_wake_list, &head, t, true,
                                              __ATOMIC_RELEASE, __ATOMIC_RELAXED));
        // Only the push onto an empty list sends the interrupt. Later pushes rely on it, because
        // the drain takes the whole list at once.
        if (!head) send_resched_ipi(cpu);
    } else {
        spinlock_raw_acquire(&target->lock);
        task_wake_activate(target, t);
        spinlock_raw_release(&target->lock);
    }
    wake_statistics_update(t, cpu, wake_flags);
    spinlock_release_irqrestore(&t->inherit_lock, flags);
    return 1;
}

// The warning does not stop the call, but a task that is only stopped or traced matches neither
// sleeping state, so the result is 0.
int task_wake(task_record* t) {
    if (t->run_state & task_state_stop_mask) {
        log_printf(KERN_WARNING "waking stopped or traced task %s at %s:%d\n", t->command_name,
                   __FILE__, __LINE__);
        dump_call_stack();
    }
    return task_try_wake(t, task_state_interruptible | task_state_uninterruptible, 0);
}

int task_wake_in_state(task_record* t, u32 state_mask) { return task_try_wake(t, state_mask, 0); }

// Prepares a copied task record before its first wake. The state is already running although the
// task is not queued, so a wake for sleeping states does not match it before task_wake_new queues
// it.
void fork_sched_setup(task_record* t) {
    preempt_disable();
    t->queued = 0;
    t->fair.on_queue = 0;
    t->fair.run_start_ns = t->fair.run_total_ns = t->fair.run_total_at_pick = 0;
    t->fair.migrations = 0;
    t->fair.virtual_ns = 0;
    list_init(&t->fair.task_link);
    for (auto& s : t->fair.stats) s = 0;
    list_init(&t->rt.list_link);
    t->run_state = task_state_running;
    task_record* parent = current_task();
    t->priority = parent ? parent->normal_priority : 120;
    // A one-time reset: a FIFO or RR child becomes normal at 120, a static priority of 110 rises
    // to 120, and 130 stays. The bit is then cleared, so the child's own children inherit as
    // usual.
    if (t->task_bits & task_bit_fork_reset) {
        if (t->sched_policy == sched_policy_fifo || t->sched_policy == sched_policy_rr) {
            t->sched_policy = sched_policy_normal;
            t->static_priority = 120;
            t->realtime_priority = 0;
        } else if (t->static_priority < 120) {
            t->static_priority = 120;
        }
        t->normal_priority = t->priority = t->static_priority;
        task_load_weight_set(t);
        t->task_bits &= u8(~task_bit_fork_reset);
    }
    if (t->priority >= rt_prio_count) t->class_ops = &fair_sched_class;
    if (t->class_ops->fork_hook) t->class_ops->fork_hook(t);
    {
        spinlock_irqsave_guard g(t->inherit_lock);
        task_cpu_set(t, this_cpu_id());
    }
    t->queue_delay_info = {};
    t->running_on_cpu = 0;
    // The task starts with one preemption unit held, which the switch tail drops on its first run.
    t->stack->nesting_count = preempt_unit;
    prio_list_node_init(&t->pushable_node, 140);
    preempt_enable();
}

void task_wake_new(task_record* t) {
    // Its group as its own records name it: its creator may have changed session since the
    // task record was copied.
    t->owning_group = task_group_resolve(t);
    u32 flags = spinlock_acquire_irqsave(&t->inherit_lock);
    int cpu = t->class_ops->choose_cpu ? t->class_ops->choose_cpu(t, balance_fork, 0) : task_cpu(t);
    if (cpu < 0 || cpu >= max_cpus || !cpu_is_online(cpu) || !cpu_mask_test(cpu, &t->allowed_cpus))
        cpu = fallback_cpu(t, task_cpu(t));
    task_cpu_set(t, cpu);
    // The queue can only be locked after task_cpu_set, as the lock follows the task's CPU.
    run_queue* rq = lock_task_queue(t);
    task_activate(rq, t, 0);
    t->queued = 1;
    tracepoint_fire(tracepoint_sched_wake_new, t, 1);
    task_preempt_check(rq, t, wake_fork);
    if (t->class_ops->woken_hook) t->class_ops->woken_hook(rq, t);
    spinlock_raw_release(&rq->lock);
    spinlock_release_irqrestore(&t->inherit_lock, flags);
}

// Must run on the CPU that owns the list, with interrupts off, as the raw lock does not disable
// them. The exchange empties the list in one step, so the next push sees it empty and sends a new
// interrupt. Tasks pushed as A, B, C are activated as C, B, A.
void remote_wake_list_run() {
    run_queue* rq = this_run_queue();
    task_record* t = __atomic_exchange_n(&rq->remote_wake_list, nullptr, __ATOMIC_ACQUIRE);
    if (!t) return;
    spinlock_raw_acquire(&rq->lock);
    while (t) {
        task_record* next = t->remote_wake_link;
        task_wake_activate(rq, t);
        t = next;
    }
    spinlock_raw_release(&rq->lock);
}

// Waits until the task is neither running nor queued. Returns 0 once its state differs from a
// nonzero expected; an expected of 0 accepts any state. It can sleep, so the caller must be
// allowed to.
u32 task_wait_until_off_cpu(task_record* t, s32 expected) {
    for (;;) {
        while (__atomic_load_n(&t->running_on_cpu, __ATOMIC_ACQUIRE)) {
            if (expected && __atomic_load_n(&t->run_state, __ATOMIC_RELAXED) != expected) return 0;
            cpu_relax();
        }
        u32 flags;
        run_queue* rq = task_run_queue_lock(t, &flags);
        bool running = t->running_on_cpu, queued = t->queued;
        if (expected && t->run_state != expected) {
            task_run_queue_unlock(rq, t, flags);
            return 0;
        }
        // The top bit keeps a success apart from 0 even with no switches yet: 5 gives 0x80000005.
        // Equal results from two calls tell the caller that the task has not switched voluntarily
        // in between, barring wraparound.
        u32 result = t->voluntary_switches | 0x80000000u;
        task_run_queue_unlock(rq, t, flags);
        if (running) {
            cpu_relax();
        } else if (queued) {
            // Preempted, not asleep: it runs again soon. Give it a tick.
            sleep_timeout_uninterruptible(1);
        } else {
            return result;
        }
    }
}

// Returns the calling CPU if every CPU in its domains is idle or it has no domains. The answer is
// a hint, as the chosen CPU may go idle right after the test.
int timer_target_cpu() {
    // The nearest busy CPU: the domains from the smallest up, each span in CPU order.
    int self = this_cpu_id();
    preempt_disable();
    for (cpu_domain_record* sd = cpu_base_domain(self); sd; sd = sd->parent_domain)
        for_each_cpu_in(cpu, &sd->cpu_span) if (!cpu_is_idle(cpu)) {
            preempt_enable_no_resched();
            return cpu;
        }
    preempt_enable_no_resched();
    return self;
}

void resched_ipi_handler() {
    run_queue* rq = this_run_queue();
    int cpu = this_cpu_id();
    auto idle_balance_asked = [&] {
        return (__atomic_load_n(&rq->tickless_flags, __ATOMIC_RELAXED) & tickless_idle_balance_kick) &&
               cpu_is_idle(cpu);
    };
    // Most reschedule interrupts only make the interrupted task look at its flag.
    if (!__atomic_load_n(&rq->remote_wake_list, __ATOMIC_ACQUIRE) && !idle_balance_asked()) return;
    interrupt_enter();
    remote_wake_list_run();
    // Asked again because draining the list may have marked the idle task for rescheduling; a CPU
    // with a task to run should not start balancing as idle.
    if (idle_balance_asked() && !need_resched()) {
        rq->balance_as_idle = 1;
        deferred_raise_irqs_off(deferred_vec_sched);
    }
    interrupt_exit();
}

// The caller holds the lock of rq, which task_resched_mark insists on. A task of a lower class
// than the running one changes nothing.
void task_preempt_check(run_queue* rq, task_record* t, int wake_flags) {
    task_record* cur = rq->active_task;
    if (t->class_ops == cur->class_ops) {
        if (t->class_ops->preempt_check) t->class_ops->preempt_check(rq, t, wake_flags);
    } else if (class_ranks_before(t->class_ops, cur->class_ops)) {
        task_resched_mark(cur);
    }
    if (cur->queued && thread_flag_test(cur->stack, tif_need_resched)) rq->clock_update_skip = 1;
}

void task_resched_mark(task_record* t) {
    if (!spinlock_is_held(&task_run_queue(t)->lock)) asm volatile("ud2");
    // Whoever set the flag has already seen to the notification, so repeated marks cost no further
    // interrupts.
    if (thread_flag_test(t->stack, tif_need_resched)) return;
    thread_flag_set(t->stack, tif_need_resched);
    int cpu = task_cpu(t);
    if (cpu == this_cpu_id()) return;
    // The flag must be visible before the polling bit is read. Otherwise an idle CPU could stop
    // polling without seeing the flag while this side still sees it polling, and no interrupt
    // would be sent.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&t->stack->status_word, __ATOMIC_RELAXED) & ts_polling) return;
    send_resched_ipi(cpu);
}

// Best effort: if the queue lock is taken, nothing is marked and the caller is not told.
void cpu_resched_try(int cpu) {
    run_queue* rq = cpu_run_queue(cpu);
    u32 flags;
    if (!spinlock_try_acquire_irqsave(&rq->lock, &flags)) return;
    task_resched_mark(rq->active_task);
    spinlock_release_irqrestore(&rq->lock, flags);
}

// Takes no queue lock, so the CPU may leave idle after the test; the flag therefore goes to the
// idle thread, not to whatever is active by then.
void idle_cpu_kick(int cpu) {
    if (cpu == this_cpu_id()) return;
    run_queue* rq = cpu_run_queue(cpu);
    task_record* idle = rq->idle_thread;
    if (!idle || rq->active_task != idle) return;   // a queue not set up has nobody to kick
    thread_flag_set(idle->stack, tif_need_resched);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (!(__atomic_load_n(&idle->stack->status_word, __ATOMIC_RELAXED) & ts_polling))
        send_resched_ipi(cpu);
}

// Sends the interrupt without setting the reschedule flag: it only forces a task running on
// another CPU into the kernel. A task on the calling CPU needs no kick.
void task_kick_cpu(task_record* t) {
    preempt_guard g;
    int cpu = task_cpu(t);
    if (cpu != this_cpu_id() && task_is_running_now(t)) send_resched_ipi(cpu);
}

}  // namespace kern
