// The soft-interrupt vectors: raising, the run loop with its pass budget, the per-CPU thread
// that takes over what the budget left, and the hard-interrupt entry and exit bookkeeping.
#include "core/kernel/soft_interrupt.h"

#include "base/hw.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/kernel/softirq_trace.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "sched/core/cpu_time.h"
#include "irq_time/time/tick_layer.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "x86/entry/irq_stack.h"
#include "x86/entry/irq_stat.h"

namespace kern {

deferred_vector_entry deferred_vector_table[deferred_vector_count];
const char* const deferred_irq_kind_names[deferred_vector_count] = {
    "jobs-high", "timer", "vector-2", "vector-3", "vector-4",
    "vector-5",  "jobs",  "balance",  "precise-timer", "rcu"};
u8 force_threaded_irqs;

KERN_PERCPU(cpu_interrupt_stats_record, cpu_interrupt_stats);
KERN_PERCPU(task_record*, deferred_irq_thread);

namespace {
KERN_PERCPU(u8, deferred_thread_stop);
u8 missing_handler_warned[deferred_vector_count];
}  // namespace

u32 deferred_pending() { return this_cpu(irq_stat).deferred_irq_pending_mask; }

void deferred_raise_irqs_off(u32 vector) {
    tracepoint_fire(tracepoint_softirq_raise, vector);
    this_cpu(irq_stat).deferred_irq_pending_mask |= 1u << vector;
}

void deferred_raise_and_wake(u32 vector) {
    deferred_raise_irqs_off(vector);
    if (!in_interrupt()) deferred_thread_wake();
}

void deferred_raise(u32 vector) {
    irq_guard g;
    deferred_raise_and_wake(vector);
}

void deferred_thread_wake() {
    task_record* t = this_cpu(deferred_irq_thread);
    if (t && __atomic_load_n(&t->run_state, __ATOMIC_ACQUIRE) != task_state_running) task_wake(t);
}

void deferred_vector_set(u32 vector, void (*handler)(deferred_vector_entry*)) {
    deferred_vector_table[vector].handler = handler;
}

// Disabling adds two units of the soft-interrupt part, running work one: the low bit of the
// part tells running work from a mere disable.
void deferred_disable_core(void*, s32 amount) {
    KERN_WARN_ONCE_IF(in_hardirq());
    irq_guard g;
    preempt_add(amount);
}

void deferred_disable() { deferred_disable_core(__builtin_return_address(0), softirq_disable_unit); }

void deferred_enable_no_run(s32 amount) {
    KERN_WARN_ONCE_IF(in_hardirq());
    KERN_WARN_ONCE_IF(irqs_enabled());
    preempt_sub(amount);
}

void deferred_enable_plain() { deferred_enable_no_run(softirq_disable_unit); }

void deferred_enable_and_run_at(void*) {
    KERN_WARN_ONCE_IF(in_hardirq() || !irqs_enabled());
    irq_disable();
    // Keep one preemption unit so the thread stays here while the pending work runs.
    preempt_sub(softirq_disable_unit - preempt_unit);
    if (!in_interrupt() && deferred_pending()) deferred_work_run_on_irq_stack();
    preempt_sub(preempt_unit);
    irq_enable();
    preempt_check_resched();
}

void deferred_enable_and_run() { deferred_enable_and_run_at(__builtin_return_address(0)); }

void softirq_run_pending() { deferred_work_run_on_irq_stack(); }

void interrupt_enter() {
    rcu_irq_arrive();
    // An idle CPU with its tick stopped brings the tick count up to date first.
    if (!in_interrupt()) tickless_irq_enter(this_cpu_id());
    irq_time_account(current_task());
    preempt_add(hardirq_unit);
}

void interrupt_exit() {
    irq_time_account(current_task());
    // Drop the hard-interrupt level but keep one preemption unit until the end.
    preempt_sub(hardirq_unit - preempt_unit);
    if (!in_interrupt() && deferred_pending()) {
        if (force_threaded_irqs) {
            deferred_disable_core(__builtin_return_address(0), softirq_unit);
            deferred_thread_wake();
            deferred_enable_no_run(softirq_unit);
        } else {
            deferred_work_run_on_irq_stack();
        }
    }
    // Timers the interrupt armed count when an idle CPU decides again how long to sleep.
    if (!in_interrupt()) tickless_irq_exit();
    rcu_irq_leave();
    preempt_sub(preempt_unit);
}

void deferred_work_run() {
    u32 pending = deferred_pending();
    irq_time_account(current_task());
    deferred_disable_core(__builtin_return_address(0), softirq_unit);
    u32 budget = deferred_pass_budget;
    for (;;) {
        this_cpu(irq_stat).deferred_irq_pending_mask = 0;
        irq_enable();
        for (u32 v = 0; pending; v++, pending >>= 1) {
            if (!(pending & 1)) continue;
            s32 before = preempt_count();
            this_cpu(cpu_interrupt_stats).deferred_calls[v]++;
            deferred_vector_entry* e = &deferred_vector_table[v];
            if (e->handler) {
                tracepoint_fire(tracepoint_softirq_entry, v);
                e->handler(e);
                tracepoint_fire(tracepoint_softirq_exit, v);
            } else if (!__atomic_exchange_n(&missing_handler_warned[v], u8(1), __ATOMIC_RELAXED)) {
                // Raised before its owner installed a handler: nothing to call.
                log_printf(KERN_ERR "soft interrupt %u (%s) raised without a handler\n", v,
                           deferred_irq_kind_names[v]);
            }
            s32 after = preempt_count();
            if (after != before) {
                log_printf(KERN_ERR "soft interrupt %u (%s) handler %p changed the preemption "
                           "count from %#x to %#x\n",
                           v, deferred_irq_kind_names[v], reinterpret_cast<void*>(e->handler),
                           u32(before), u32(after));
                current_thread()->nesting_count = before;
            }
        }
        irq_disable();
        pending = deferred_pending();
        if (!pending) break;
        if (--budget == 0) {
            // Too much at once: the thread carries on at ordinary priority.
            deferred_thread_wake();
            break;
        }
    }
    rcu_deferred_flavour_quiet_note(this_cpu_id());
    irq_time_account(current_task());
    deferred_enable_no_run(softirq_unit);
}

void deferred_thread_stop_request(int cpu) {
    __atomic_store_n(&per_cpu(deferred_thread_stop, cpu), u8(1), __ATOMIC_SEQ_CST);
    if (task_record* t = per_cpu(deferred_irq_thread, cpu)) task_wake(t);
}

namespace {
bool stop_requested(int cpu) { return __atomic_load_n(&per_cpu(deferred_thread_stop, cpu), __ATOMIC_SEQ_CST); }
void set_state(task_record* t, s32 s) { __atomic_exchange_n(&t->run_state, s, __ATOMIC_SEQ_CST); }
}  // namespace

int deferred_thread_main(int cpu) {
    task_record* me = current_task();
    set_state(me, task_state_interruptible);
    while (!stop_requested(cpu)) {
        preempt_disable();
        if (!deferred_pending()) run_scheduler_preempt_off();
        set_state(me, task_state_running);
        while (deferred_pending()) {
            if (!cpu_is_online(cpu) || this_cpu_id() != cpu) {
                // The CPU went away: its work is taken over elsewhere. Sleep until stopped, or
                // until it is back and has rebound this thread to it.
                preempt_enable();
                for (;;) {
                    set_state(me, task_state_interruptible);
                    if (stop_requested(cpu)) {
                        set_state(me, task_state_running);
                        return 0;
                    }
                    if (cpu_is_online(cpu) && this_cpu_id() == cpu) break;
                    run_scheduler();
                }
                set_state(me, task_state_running);
                preempt_disable();
                continue;
            }
            irq_disable();
            if (deferred_pending()) deferred_work_run();
            irq_enable();
            preempt_enable_no_resched();
            voluntary_resched();
            preempt_disable();
            rcu_cpu_context_switch_note(cpu);
        }
        preempt_enable();
        set_state(me, task_state_interruptible);
    }
    set_state(me, task_state_running);
    return 0;
}

}  // namespace kern
