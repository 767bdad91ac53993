// CPU stoppers and stop-the-machine.
//
// Stop-the-machine walks every online CPU's stopper through the states in lock step; a CPU
// enters a state only after all CPUs acknowledged the previous one:
//
//   prepare -> interrupts off -> run (active CPUs call the function) -> exit (interrupts back)
//
// The CPU whose acknowledgement brings the counter to 0 first resets the counter, then
// advances the state, so no CPU acknowledges the next state against an old count.
#include "sched/work/cpu_stop.h"

#include "base/hw.h"
#include "core/kernel/system_thread.h"
#include "base/lib/format.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/process/task_record.h"
#include "sched/classes/policy.h"
#include "core/log/warn.h"
#include "sched/waits/mutex.h"
#include "sched/core/run_queue.h"

namespace kern {

// Runs functions on chosen CPUs through one stopper thread per CPU. Callers fill work records,
// stopper_queue_work links them into a CPU's list and wakes its thread, and stopper_thread runs
// them one at a time. Where the caller waits, a stop_done_record on its stack counts unfinished
// works and wakes it at 0. Stop-the-machine queues stop_machine_steps on all online CPUs, and
// these copies meet through one shared stop_machine_control. stopper_threads_start must finish
// before that path is used; until then stop_machine_core calls the function directly.
u8 stopper_threads_ready;

namespace {

KERN_PERCPU(stopper_record, stopper_of_cpu);
// One record per CPU, reused by every multi-CPU call. Queuing a record that is still linked would
// corrupt the list, so stopper_batch_mutex is held until the whole batch has finished.
KERN_PERCPU(stopper_work_record, stopper_batch_work_of_cpu);
sleeping_mutex stopper_batch_mutex = SLEEPING_MUTEX_INIT(stopper_batch_mutex);

u32 mask_weight(call_cpu_mask m) { return u32(__builtin_popcount(m & 0xf)); }
call_cpu_mask online_now() { return __atomic_load_n(&cpu_online_word, __ATOMIC_ACQUIRE) & 0xf; }

// The per-CPU copies start as bytes of the template: the list is set up on first use.
void stopper_prepare(stopper_record* s) {
    // Callers hold the stopper's lock, so two CPUs cannot both set up the list.
    if (!s->works.next) list_init(&s->works);
}

// Tells "ran and returned 0" from "no stopper accepted the work", which gives -enoent.
int done_result(const stop_done_record* d) { return d->executed ? d->result : -enoent; }

}  // namespace

stopper_record* cpu_stopper(int cpu) { return per_cpu_ptr(&stopper_of_cpu, cpu); }

void stop_done_init(stop_done_record* done, u32 count) {
    done->nr_todo = s32(count);
    done->executed = 0;
    done->result = 0;
    completion_init(&done->completion);
}

// A null done means nobody waits. The executed flag is set before the count drops, so the waiter
// sees it once woken. After the final decrement the record may vanish with its owner's stack
// frame.
void stop_done_signal(stop_done_record* done, bool executed) {
    if (!done) return;
    if (executed) __atomic_store_n(&done->executed, u8(1), __ATOMIC_RELEASE);
    if (__atomic_sub_fetch(&done->nr_todo, 1, __ATOMIC_ACQ_REL) == 0) completion_signal(&done->completion);
}

bool stopper_queue_work(stopper_record* s, stopper_work_record* work) {
    u32 f = spinlock_acquire_irqsave(&s->lock);
    stopper_prepare(s);
    bool queued = s->enabled;
    if (queued) {
        list_add_tail(&work->link, &s->works);
        task_wake(s->thread);
    } else {
        // A refused work still counts as finished; otherwise the waiter's count would never reach
        // 0.
        stop_done_signal(static_cast<stop_done_record*>(work->done), false);
    }
    spinlock_release_irqrestore(&s->lock, f);
    return queued;
}

int stopper_thread(void* p) {
    auto* s = static_cast<stopper_record*>(p);
    task_record* self = current_task();
    for (;;) {
        // Marked as sleeping before the list is checked: a wake-up arriving between the check and
        // run_scheduler then makes the task runnable again instead of being lost.
        __atomic_store_n(&self->run_state, s32(task_state_interruptible), __ATOMIC_SEQ_CST);
        if (system_thread_stop_requested()) {
            __atomic_store_n(&self->run_state, s32(task_state_running), __ATOMIC_SEQ_CST);
            return 0;
        }
        stopper_work_record* work = nullptr;
        spinlock_acquire_irq(&s->lock);
        stopper_prepare(s);
        if (!list_empty(&s->works)) {
            work = list_first_entry(&s->works, stopper_work_record, link);
            list_del_init(&work->link);
        }
        spinlock_release_irq(&s->lock);
        if (!work) {
            run_scheduler();
            continue;
        }
        __atomic_store_n(&self->run_state, s32(task_state_running), __ATOMIC_SEQ_CST);
        // The work record may live on its queuer's stack: nothing of it is read after the signal.
        auto* done = static_cast<stop_done_record*>(work->done);
        stop_fn fn = work->func;
        void* arg = work->data;
        preempt_disable();
        int r = fn(arg);
        // Zero results are not stored, so a success cannot erase another CPU's error.
        if (r && done) done->result = r;
        preempt_enable();
        if (preempt_count() != 0) {
            // Reported, then put right: the stopper must be able to sleep again.
            KERN_WARN_ONCE_IF_FMT(true, "stopper function %p (argument %p) left preemption disabled\n",
                                  reinterpret_cast<void*>(fn), arg);
            current_thread()->nesting_count = 0;
        }
        stop_done_signal(done, true);
    }
}

void stopper_queue_on_cpus(call_cpu_mask mask, stop_fn fn, void* arg, stop_done_record* done) {
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (mask & (1u << cpu)) {
            stopper_work_record* w = per_cpu_ptr(&stopper_batch_work_of_cpu, cpu);
            w->func = fn;
            w->data = arg;
            w->done = done;
        }
    // Queued in one go with preemption off, so that every stopper has its work before any
    // of them starts waiting for the others.
    preempt_disable();
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (mask & (1u << cpu)) stopper_queue_work(cpu_stopper(cpu), per_cpu_ptr(&stopper_batch_work_of_cpu, cpu));
    preempt_enable();
}

// Takes no lock itself although it uses the shared batch records; stop_cpus_locked and
// stop_cpus_try hold the mutex around it.
int stop_cpus_and_wait(call_cpu_mask mask, stop_fn fn, void* arg) {
    stop_done_record done;
    stop_done_init(&done, mask_weight(mask));
    // With an empty mask nobody would signal the completion, and the wait below would never end.
    if (!mask_weight(mask)) return -enoent;
    stopper_queue_on_cpus(mask, fn, arg, &done);
    completion_wait(&done.completion);
    return done_result(&done);
}

int stop_cpus_locked(call_cpu_mask mask, stop_fn fn, void* arg) {
    mutex_acquire(&stopper_batch_mutex);
    int r = stop_cpus_and_wait(mask, fn, arg);
    mutex_release(&stopper_batch_mutex);
    return r;
}

int stop_cpus_try(call_cpu_mask mask, stop_fn fn, void* arg) {
    if (!mutex_try_acquire(&stopper_batch_mutex)) return -eagain;
    int r = stop_cpus_and_wait(mask, fn, arg);
    mutex_release(&stopper_batch_mutex);
    return r;
}

int stopper_run_on_cpu(int cpu, stop_fn fn, void* arg) {
    if (cpu < 0 || cpu >= max_cpus) return -enoent;
    stop_done_record done;
    stop_done_init(&done, 1);
    // The record can live on this stack because the wait below ends only after the stopper is done
    // with it, or has refused it.
    stopper_work_record work = {{nullptr, nullptr}, fn, arg, &done};
    stopper_queue_work(cpu_stopper(cpu), &work);
    completion_wait(&done.completion);
    return done_result(&done);
}

// The caller owns the work record and must leave it alone until the function starts, since it
// stays linked in the stopper's list until then.
bool stopper_queue_on_cpu_nowait(int cpu, stop_fn fn, void* arg, stopper_work_record* work) {
    work->func = fn;
    work->data = arg;
    work->done = nullptr;
    return stopper_queue_work(cpu_stopper(cpu), work);
}

int stop_machine_steps(void* p) {
    auto* c = static_cast<stop_machine_control*>(p);
    int cpu = this_cpu_id();
    // Without a mask the lowest online CPU is active: online 0b1110 gives CPU 1. The extra bit 4
    // keeps the argument nonzero, as __builtin_ctz(0) is undefined; with no CPU online the result
    // 4 matches none.
    bool active = c->active_cpus ? (*c->active_cpus & (1u << cpu)) != 0
                                 : cpu == __builtin_ctz(online_now() | 0x10);
    // Remembered so that a caller that came in with interrupts off leaves with them off.
    bool irqs_were_on = irqs_enabled();
    u32 seen = stop_state_none;
    int result = 0;
    do {
        cpu_relax();
        u32 st = __atomic_load_n(&c->state, __ATOMIC_ACQUIRE);
        if (st == seen) continue;
        seen = st;
        if (st == stop_state_irqs_off) irq_disable();
        else if (st == stop_state_run && active) result = c->fn(c->data);
        // With three threads the count goes 3, 2, 1, 0; the last CPU puts back 3 and moves the
        // state on, say from 2 to 3. After the exit state it becomes 5, which no CPU acts on, as
        // all have seen exit.
        if (__atomic_sub_fetch(&c->thread_ack, 1, __ATOMIC_ACQ_REL) == 0) {
            __atomic_store_n(&c->thread_ack, s32(c->num_threads), __ATOMIC_RELEASE);
            __atomic_store_n(&c->state, seen + 1, __ATOMIC_RELEASE);
        }
    } while (seen != stop_state_exit);
    if (irqs_were_on) irq_enable();
    return result;
}

int stop_machine_core(stop_fn fn, void* arg, const call_cpu_mask* active) {
    call_cpu_mask online = online_now();
    stop_machine_control c = {fn, arg, mask_weight(online), active, stop_state_none, 0};
    if (!__atomic_load_n(&stopper_threads_ready, __ATOMIC_ACQUIRE)) {
        KERN_WARN_ONCE_IF_FMT(c.num_threads != 1, "stop-the-machine before the stoppers run\n");
        u32 f = irq_save();
        int r = fn(arg);
        irq_restore(f);
        return r;
    }
    c.state = stop_state_prepare;
    c.thread_ack = s32(c.num_threads);
    return stop_cpus_locked(online, stop_machine_steps, &c);
}

int halt_all_cpus_and_run(stop_fn fn, void* arg, const call_cpu_mask* active) {
    // The online set must not change during the run: a CPU counted in num_threads whose stopper
    // refused the work would never acknowledge, and the others would spin forever.
    cpus_hold_online();
    int r = stop_machine_core(fn, arg, active);
    cpus_release_online();
    return r;
}

int stop_machine_from_offline_cpu(stop_fn fn, void* arg, const call_cpu_mask* active) {
    // Every online CPU counts as active here (no CPU is online but inactive in this system).
    call_cpu_mask active_cpus = online_now() & ~(1u << this_cpu_id());
    if (active && (*active & (1u << this_cpu_id())))
        panic_halt("stop-the-machine from CPU%d, which is in its own active mask", this_cpu_id());
    // The calling CPU takes part without its stopper, hence the extra one. With CPUs 0 to 2 online
    // and CPU 3 calling, four threads acknowledge but done counts only three works.
    stop_machine_control c = {fn, arg, mask_weight(active_cpus) + 1, active, stop_state_prepare, 0};
    c.thread_ack = s32(c.num_threads);
    while (!mutex_try_acquire(&stopper_batch_mutex)) cpu_relax();
    stop_done_record done;
    stop_done_init(&done, mask_weight(active_cpus));
    stopper_queue_on_cpus(active_cpus, stop_machine_steps, &c, &done);
    // Drives this CPU through the same states; the stoppers cannot advance without its
    // acknowledgements. Afterwards the stoppers must still finish before returning, because c and
    // done are on this stack.
    int r = stop_machine_steps(&c);
    while (mask_weight(active_cpus) && !completion_is_done(&done.completion)) cpu_relax();
    mutex_release(&stopper_batch_mutex);
    return r ? r : done.result;
}

void stopper_enable(int cpu, bool on) {
    stopper_record* s = cpu_stopper(cpu);
    u32 f = spinlock_acquire_irqsave(&s->lock);
    stopper_prepare(s);
    // Never enabled without a thread, since stopper_queue_work wakes s->thread unconditionally.
    // Switching off only refuses new work; the thread still runs what is already queued.
    s->enabled = on && s->thread;
    spinlock_release_irqrestore(&s->lock, f);
}

int stopper_threads_start() {
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        stopper_record* s = cpu_stopper(cpu);
        char name[16];
        snprintf(name, sizeof(name), "stopper/%d", cpu);
        task_record* t = system_thread_spawn(stopper_thread, s, -1, "%s", name);
        if (is_err(t)) return int(ptr_err(t));
        system_thread_pin_cpu(t, cpu);
        cpu_stop_task_set(cpu, t);
        // Must precede stopper_enable, which leaves the stopper off while the thread is null.
        s->thread = t;
        stopper_enable(cpu, true);
        task_wake(t);
    }
    // Pairs with the acquire load in stop_machine_core, so a CPU that sees the flag also sees the
    // stoppers set up.
    __atomic_store_n(&stopper_threads_ready, u8(1), __ATOMIC_RELEASE);
    return 0;
}

}  // namespace kern
