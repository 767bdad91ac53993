// Handler threads: one real-time kernel task per threaded action, woken by its primary
// handler's result 2 and running the thread function once per wake (the run bit collapses
// several wakes into one run).
#include "base/hw.h"
#include "core/kernel/system_thread.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/kernel/soft_interrupt.h"
#include "core/process/task_record.h"
#include "irq_time/irq/irq_action.h"
#include "sched/classes/policy.h"
#include "sched/core/run_queue.h"

namespace kern {

namespace {

bool tf_test(irq_action* a, u32 bit) { return __atomic_load_n(&a->thread_flags, __ATOMIC_SEQ_CST) & (1u << bit); }
bool tf_test_and_clear(irq_action* a, u32 bit) {
    return __atomic_fetch_and(&a->thread_flags, ~(1u << bit), __ATOMIC_SEQ_CST) & (1u << bit);
}

void threads_active_drop(irq_descriptor* d) {
    if (__atomic_sub_fetch(&d->active_threads, 1, __ATOMIC_SEQ_CST) == 0 && wait_head_has_waiters(&d->thread_waitq))
        wait_queue_wake(&d->thread_waitq, task_uninterruptible, 1, nullptr);
}

int thread_call(irq_descriptor* d, irq_action* a) {
    int r;
    if (force_threaded_irqs && tf_test(a, irqtf_forced_thread)) {
        // A forced thread runs what was a primary handler: keep soft interrupts out as an
        // interrupt would.
        deferred_disable();
        r = a->thread_fn(a->number, a->cookie);
        deferred_enable_and_run();
    } else {
        r = a->thread_fn(a->number, a->cookie);
    }
    irq_oneshot_finalize(d, a);
    return r;
}

void set_state(s32 s) { __atomic_store_n(&current_task()->run_state, s, __ATOMIC_SEQ_CST); }

task_record* kernel_start(void (*fn)(void*), void* arg, const char* name) {
    return system_thread_run(fn, arg, name, -1);
}

// Stopping: the stopper sets the stop bit and sleeps until the thread, on its way out,
// clears it again. (Sleeping rather than yielding: a yield need not hand the CPU over.)
wait_head_record thread_exit_waitq = WAIT_HEAD_INIT(thread_exit_waitq);

void kernel_stop(irq_action* a) {
    __atomic_fetch_or(&a->thread_flags, 1u << irqtf_stop, __ATOMIC_SEQ_CST);
    wait_entry_record e;
    wait_entry_init(&e, current_task(), wake_entry_and_unlink);
    for (;;) {
        wait_entry_prepare(&thread_exit_waitq, &e, task_uninterruptible);
        if (!tf_test(a, irqtf_stop)) break;
        task_wake(a->thread);
        run_scheduler();
    }
    wait_entry_finish(&thread_exit_waitq, &e);
}

// Exits are rare: a walk over the lines finds the exiting thread's action.
irq_action* action_of_thread(task_record* t) {
    for (u32 irq = 0; irq < irq_number_count; irq++) {
        irq_descriptor* d = irq_descriptor_of(irq);
        if (!d) continue;
        for (irq_action* a = d->actions; a; a = a->next)
            if (a->thread == t) return a;
    }
    return nullptr;
}

}  // namespace

const irq_thread_ops irq_kernel_threads = {
    .start = kernel_start,
    .wake = task_wake,
    .stop = kernel_stop,
};
const irq_thread_ops* irq_threads = &irq_kernel_threads;

void irq_oneshot_finalize(irq_descriptor* d, irq_action* a) {
    if (!(d->internal_state & irqi_oneshot)) return;
    bool bus = d->chip->bus_lock != nullptr;
    for (;;) {
        if (bus) d->chip->bus_lock(d);
        spinlock_acquire_irq(&d->lock);
        if (!irqd_test(d, irqd_in_progress)) break;
        spinlock_release_irq(&d->lock);
        if (bus && d->chip->bus_sync_unlock) d->chip->bus_sync_unlock(d);
        cpu_relax();
    }
    // Woken again meanwhile: the next run unmasks.
    if (!tf_test(a, irqtf_run)) {
        d->oneshot_threads &= ~a->thread_mask;
        if (!d->oneshot_threads && !irqd_test(d, irqd_disabled) && irqd_test(d, irqd_masked))
            irq_chip_unmask(d);
    }
    spinlock_release_irq(&d->lock);
    if (bus && d->chip->bus_sync_unlock) d->chip->bus_sync_unlock(d);
}

bool irq_thread_pass(irq_action* a) {
    if (!tf_test_and_clear(a, irqtf_run)) return false;
    irq_descriptor* d = irq_descriptor_of(a->number);
    if (!d) return false;
    if (tf_test_and_clear(a, irqtf_affinity)) {
        u32 flags = spinlock_acquire_irqsave(&d->lock);
        irq_cpu_mask mask = d->affinity;
        spinlock_release_irqrestore(&d->lock, flags);
        if (mask && current_task()) current_task()->allowed_cpus.bits = mask;
    }
    int r = thread_call(d, a);
    if (!irq_debug_off) irq_unhandled_note(a->number, d, r);
    threads_active_drop(d);
    return true;
}

constexpr s32 irq_thread_rt_priority = 50;

void irq_handler_thread(void* arg) {
    auto* a = static_cast<irq_action*>(arg);
    task_record* me = current_task();
    // Handler threads run ahead of every fair task, at one fixed real-time priority.
    const s32 prio = irq_thread_rt_priority;
    task_policy_set(me, sched_policy_fifo, &prio);
    me->task_bits |= task_bit_irq_thread;
    for (;;) {
        set_state(task_state_interruptible);
        if (tf_test(a, irqtf_stop)) break;
        if (tf_test(a, irqtf_run)) {
            set_state(task_state_running);
            irq_thread_pass(a);
        } else {
            run_scheduler();
        }
    }
    set_state(task_state_running);
    me->task_bits &= ~task_bit_irq_thread;
    tf_test_and_clear(a, irqtf_stop);  // the stopper's sign that this thread is done
    wait_queue_wake(&thread_exit_waitq, task_uninterruptible, 0, nullptr);
}

void irq_thread_task_exit() {
    task_record* me = current_task();
    if (!me || !(me->task_bits & task_bit_irq_thread)) return;
    irq_action* a = action_of_thread(me);
    log_printf(KERN_ERR "handler thread %s (%d) of interrupt %u exits\n", me->command_name,
               me->id_number, a ? a->number : 0u);
    me->task_bits &= ~task_bit_irq_thread;
    if (!a) return;
    irq_descriptor* d = irq_descriptor_of(a->number);
    if (!d) return;
    if (tf_test_and_clear(a, irqtf_run)) threads_active_drop(d);
    irq_oneshot_finalize(d, a);
}

}  // namespace kern
