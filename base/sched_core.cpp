// The scheduler core: picks the next task through the class table and switches to it, and
// the sleeping slow paths of every lock and wait built on it.
//
// Preemption accounting across a switch: the core enters with one preemption unit on the
// outgoing thread and leaves, on the incoming thread, with that thread's own unit, which
// it took when it entered the core earlier (a new task starts with its one unit set by
// fork set-up). The run-queue lock is taken raw, so the unit covers it too.
#include "base/block/block_layer.h"
#include "base/hw.h"
#include "base/lock_text.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/kernel/profiler.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"
#include "core/process/time_convert.h"
#include "irq_time/time/tick.h"
#include "irq_time/timers/short_sleep.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/balance/balance.h"
#include "sched/waits/completion.h"
#include "sched/waits/mutex.h"
#include "sched/waits/mutex_debug.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "sched/core/sched_trace.h"
#include "sched/work/work_queue.h"
#include "sched/waits/rwsem.h"
#include "sched/core/sched_assert.h"
#include "sched/waits/semaphore.h"
#include "sched/waits/wait.h"
#include "x86/paging/page_table.h"
#include "x86/task/task_arch.h"
#include "trace/perf/pmc.h"

extern "C" __attribute__((regparm(3))) kern::task_record* kern_switch_stacks(kern::task_record* prev,
                                                                            kern::task_record* next);

namespace kern {

namespace {

// An interruptible sleep ends on any signal, a killable one only on a pending SIGKILL.
bool signal_pending_for(const task_record* t, u32 state) {
    if (!thread_flag_test(t->stack, tif_signal_pending)) return false;
    if (state & task_interruptible) return true;
    return (state & task_wakekill) && (__atomic_load_n(&t->pending.signals.bits, __ATOMIC_RELAXED) & 0x100);
}

}  // namespace

// ---------------------------------------------------------------- the core

namespace {

bool sched_text_marker;

task_record* pick_next(run_queue* rq, task_record* prev) {
    // About to idle: try to pull work first (the lock may be dropped meanwhile).
    if (!rq->runnable_count) fair_idle_balance(int(rq->cpu), rq);
    if (prev->class_ops->release_prev) prev->class_ops->release_prev(rq, prev);
    for (const sched_class_ops* c = highest_sched_class(); c; c = c->next_class) {
        if (!c->choose_next) continue;
        if (task_record* t = c->choose_next(rq)) return t;
    }
    sched_assert(!"no class offered a task");
    return nullptr;
}

KERN_SCHED_TEXT void scheduler_core() {
    for (;;) {
        run_queue* rq = this_run_queue();
        task_record* prev = current_task();
        sched_assert(prev);
        // A task that blocks must not sit on requests it held back: it may be about to wait
        // for one of them.
        if (prev->block_plug && prev->run_state != task_state_running && !(preempt_count() & preempt_active))
            io_plug_task_sleeps(prev);
        irq_disable();
        rcu_cpu_context_switch_note(int(rq->cpu));
        spinlock_raw_acquire(&rq->lock);
        rq->schedule_count++;
        bool preempting = preempt_count() & preempt_active;
        if (prev->run_state != task_state_running && !preempting && prev != rq->idle_thread) {
            if (signal_pending_for(prev, u32(prev->run_state))) {
                prev->run_state = task_state_running;
            } else {
                if (prev->task_flags & task_flag_wq_worker) work_worker_sleeping_note(prev, int(rq->cpu));
                task_deactivate(rq, prev, dequeue_sleep);
                prev->queued = 0;
                prev->voluntary_switches++;
            }
        } else if (prev != rq->idle_thread) {
            prev->involuntary_switches++;
        }
        if (prev->class_ops->before_switch) prev->class_ops->before_switch(rq, prev);
        run_queue_clock_update(rq);
        task_record* next = pick_next(rq, prev);
        thread_flag_clear(prev->stack, tif_need_resched);
        rq->clock_update_skip = 0;
        if (next != prev) {
            rq->switch_count++;
            rq->active_task = next;
            next->running_on_cpu = 1;
            next->queue_delay_info.run_count++;
            next->queue_delay_info.last_arrival_ns = rq->clock_ns;
            rq->queue_info.run_count++;
            rq->queue_info.last_arrival_ns = rq->clock_ns;
            // A kernel thread borrows the space the CPU has loaded, with a structural
            // reference; the borrower's reference is parked for the switch tail to drop.
            if (!next->own_address_space) {
                next->active_address_space = prev->active_address_space;
                if (next->active_address_space)
                    __atomic_fetch_add(&next->active_address_space->structural_count, 1, __ATOMIC_RELAXED);
            }
            tracepoint_fire(tracepoint_sched_switch, prev, next);
            if (__atomic_load_n(&pmc_task_switch_users, __ATOMIC_RELAXED)) event_switch_out_hook(prev, next);
            address_space_switch(prev, next);
            if (!prev->own_address_space) {
                rq->prev_address_space = prev->active_address_space;
                prev->active_address_space = nullptr;
            }
            task_record* from = kern_switch_stacks(prev, next);
            // Now on the task that was switched back to.
            task_switch_finish(this_run_queue(), from);
        } else {
            spinlock_raw_release(&rq->lock);
            irq_enable();
            work_worker_deferred_wake();
        }
        if (!need_resched()) return;
    }
}

}  // namespace

#if KERN_IMAGE
extern "C" char sched_text_start[], sched_text_end[];
#endif

bool addr_in_sched_text(uptr addr) {
    // The stack swap is the frame a sleeper always has on top; the sleeping paths lie in
    // their own section of the image.
    auto sw = reinterpret_cast<uptr>(&kern_switch_stacks);
    (void)sched_text_marker;
    if (addr >= sw && addr < sw + 0x40)
        return true;
#if KERN_IMAGE
    return addr >= uptr(sched_text_start) && addr < uptr(sched_text_end);
#else
    auto lo = reinterpret_cast<uptr>(&scheduler_core);
    return addr >= lo && addr < lo + 0x400;
#endif
}

void task_switch_finish(run_queue* rq, task_record* prev) {
    address_space_record* as = rq->prev_address_space;
    rq->prev_address_space = nullptr;
    // The use a dead task held for running ends with the switch that took it off its queue. A
    // dead task preempted before that switch (exit marks the task dead, then opens preemption
    // for a moment before it calls the scheduler) stays queued and runs once more: dropping the
    // use then as well would free its record and stack while it is still queued and while its
    // release callback still waits for its grace period.
    bool last_switch = prev->run_state == task_state_dead && !prev->queued;
    __atomic_store_n(&prev->running_on_cpu, 0u, __ATOMIC_RELEASE);
    if (__atomic_load_n(&pmc_task_switch_users, __ATOMIC_RELAXED)) event_context_switch_hook(prev, rq->active_task);
    // The new task's class may have surplus work to hand to other CPUs.
    if (rq->after_switch_due) {
        rq->after_switch_due = 0;
        task_record* cur = rq->active_task;
        if (cur->class_ops->after_switch) cur->class_ops->after_switch(rq);
    }
    spinlock_raw_release(&rq->lock);
    irq_enable();
    work_worker_deferred_wake();  // the worker a blocking worker asked for
    if (as) address_space_drop(as);
    if (last_switch) task_record_put(prev);
}

KERN_SCHED_TEXT void run_scheduler() {
    preempt_disable();
    // Scheduler profiling charges the place that gave the CPU up.
    if (kern_unlikely(__atomic_load_n(&profiling_mode, __ATOMIC_RELAXED) == profile_mode_sched))
        profile_hit_record(profile_mode_sched, uptr(__builtin_return_address(0)), 1);
    scheduler_core();
    preempt_enable_no_resched();
}

KERN_SCHED_TEXT void run_scheduler_preempt_off() {
    sched_assert((preempt_count() & preempt_mask) == preempt_unit);
    scheduler_core();
}

void resched_point() {
    if (preempt_count() != 0 || !irqs_enabled()) return;
    do {
        preempt_add(preempt_active | preempt_unit);
        scheduler_core();
        preempt_sub(preempt_active | preempt_unit);
    } while (need_resched());
}

void resched_on_interrupt_return(u32 interrupted_flags) {
    if (!(interrupted_flags & eflags_if)) return;
    // Preempting, not sleeping: the task stays queued whatever run state it had set.
    while (preempt_count() == 0 && need_resched()) {
        preempt_add(preempt_active | preempt_unit);
        scheduler_core();
        preempt_sub(preempt_active | preempt_unit);
        irq_disable();
    }
}

namespace {
// A task that gives up its CPU of its own accord may stay off it for long: what its plugs hold
// goes first, or whoever waits for those requests waits for it (a reclaim pass that yields
// while direct reclaimers wait for the pages it is writing, say).
void plug_send_before_yield() {
    task_record* t = current_task();
    if (t && t->block_plug) io_plug_task_sleeps(t);
}
}  // namespace

int voluntary_resched() {
    if (!need_resched() || preempt_count() != 0) return 0;
    plug_send_before_yield();
    preempt_add(preempt_active | preempt_unit);
    scheduler_core();
    preempt_sub(preempt_active | preempt_unit);
    return 1;
}

void yield_cpu() {
    plug_send_before_yield();
    irq_disable();
    run_queue* rq = this_run_queue();
    spinlock_raw_acquire(&rq->lock);
    rq->yield_count++;
    task_record* cur = current_task();
    if (cur->class_ops->yield_turn) cur->class_ops->yield_turn(rq);
    spinlock_raw_release(&rq->lock);
    irq_enable();
    run_scheduler();
}

// ---------------------------------------------------------------- sleeps

KERN_SCHED_TEXT long sleep_timeout(long ticks) {
    task_record* t = current_task();
    if (ticks >= sleep_no_limit) {
        run_scheduler();
        return sleep_no_limit;
    }
    if (ticks < 0) {
        log_printf(KERN_ERR "sleep_timeout: wrong timeout value %ld\n", ticks);
        dump_call_stack();
        __atomic_store_n(&t->run_state, task_state_running, __ATOMIC_RELEASE);
        return 0;
    }
    // The wheel holds the low word of the tick count; the deadline is kept whole here.
    u64 deadline = tick_count_read() + u64(ticks);
    wheel_timer timer;
    timer.callback = timeout_wake_callback;
    timer.data = u32(reinterpret_cast<uptr>(t));
    wheel_timer_init(&timer);
    // The wheel takes expiries up to 2^31 ticks ahead, slack included: a longer sleep wakes
    // after the largest time-out (124 days) and reports the rest.
    u32 expiry = u32(tick_count_read() + u64(ticks < long(max_tick_timeout) ? ticks : long(max_tick_timeout)));
    timer_modify(&timer, expiry);
    run_scheduler();
    timer_cancel_sync(&timer);
    s64 left = s64(deadline - tick_count_read());
    return left > 0 ? long(left) : 0;
}

KERN_SCHED_TEXT long sleep_timeout_uninterruptible(long ticks) {
    __atomic_exchange_n(&current_task()->run_state, s32(task_uninterruptible), __ATOMIC_SEQ_CST);
    return sleep_timeout(ticks);
}

KERN_SCHED_TEXT long sleep_timeout_interruptible(long ticks) {
    __atomic_exchange_n(&current_task()->run_state, s32(task_interruptible), __ATOMIC_SEQ_CST);
    return sleep_timeout(ticks);
}

// ---------------------------------------------------------------- lock waiters

namespace {

// Starts as the mutex debugging checks' sleeper record does (link, task, self).
struct lock_waiter {
    list_node link;
    task_record* task;
    void* self;
    u32 granted;
    u32 writer;
};
static_assert(offsetof(lock_waiter, self) == offsetof(mutex_sleeper_record, self));

mutex_sleeper_record* sleeper_of(lock_waiter* w) { return reinterpret_cast<mutex_sleeper_record*>(w); }

void set_state(u32 state) { __atomic_exchange_n(&current_task()->run_state, s32(state), __ATOMIC_SEQ_CST); }

void grant(lock_waiter* w) {
    task_record* t = w->task;
    list_del_init(&w->link);
    __atomic_store_n(&w->granted, 1u, __ATOMIC_RELEASE);
    task_try_wake(t, task_interruptible | task_uninterruptible, 0);
}

bool granted(const lock_waiter* w) { return __atomic_load_n(&w->granted, __ATOMIC_ACQUIRE); }

// Sleeps under `lock` (held, interrupts off) until the waiter is granted, a signal ends an
// interruptible or killable wait (-eintr) or the ticks run out (-etimedout). Returns with the
// lock held; a waiter that gave up is off the list.
KERN_SCHED_TEXT int sleep_granted(spinlock* lock, lock_waiter* w, u32 state, long ticks) {
    for (;;) {
        if (granted(w)) return 0;
        if (signal_pending_for(current_task(), state)) {
            list_del_init(&w->link);
            return -eintr;
        }
        if (ticks <= 0) {
            list_del_init(&w->link);
            return -etimedout;
        }
        set_state(state);
        spinlock_raw_release(lock);
        irq_enable();
        if (ticks >= sleep_no_limit) {
            run_scheduler();
        } else {
            ticks = sleep_timeout(ticks);
            if (ticks == 0) ticks = -1;
        }
        irq_disable();
        spinlock_raw_acquire(lock);
        if (ticks < 0 && !granted(w)) ticks = 0;
    }
}

}  // namespace

// Counting semaphores: entered with sem->lock held (interrupts off), left the same way.
KERN_SCHED_TEXT static int semaphore_sleep_common(counting_semaphore* sem, u32 state, long ticks) {
    sched_assert(sem->waiters.next != nullptr);
    lock_waiter w{{&w.link, &w.link}, current_task(), nullptr, 0, 0};
    list_add_tail(&w.link, &sem->waiters);
    return sleep_granted(&sem->lock, &w, state, ticks);
}

void counting_semaphore_sleep(counting_semaphore* sem) {
    semaphore_sleep_common(sem, task_uninterruptible, sleep_no_limit);
}
int counting_semaphore_sleep_interruptible(counting_semaphore* sem) {
    return semaphore_sleep_common(sem, task_interruptible, sleep_no_limit);
}
int counting_semaphore_sleep_killable(counting_semaphore* sem) {
    return semaphore_sleep_common(sem, task_killable, sleep_no_limit);
}
int counting_semaphore_sleep_timeout(counting_semaphore* sem, long ticks) {
    if (ticks <= 0) return -etimedout;
    return semaphore_sleep_common(sem, task_uninterruptible, ticks);
}
void counting_semaphore_hand_over(counting_semaphore* sem) {
    grant(list_first_entry(&sem->waiters, lock_waiter, link));
}

// Sleeping mutexes: count 1 free, 0 held, -1 held and (maybe) waiters.
KERN_SCHED_TEXT static int mutex_acquire_common(sleeping_mutex* m, u32 state) {
    sched_assert(m->self == m || m->self == nullptr);
    s32 one = 1;
    if (__atomic_compare_exchange_n(&m->count, &one, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        m->owner = current_task();
        return 0;
    }
    u32 flags = spinlock_acquire_irqsave(&m->wait_lock);
    int r = 0;
    if (__atomic_exchange_n(&m->count, -1, __ATOMIC_ACQUIRE) == 1) {
        if (list_empty(&m->waiters)) __atomic_store_n(&m->count, 0, __ATOMIC_RELAXED);
    } else {
        lock_waiter w{};
        mutex_debug_waiter_init(m, sleeper_of(&w));
        w.task = current_task();
        w.granted = 0;
        w.writer = 0;
        list_add_tail(&w.link, &m->waiters);
        mutex_debug_waiter_add(m, sleeper_of(&w), current_thread());
        r = sleep_granted(&m->wait_lock, &w, state, sleep_no_limit);
        if (r) current_task()->mutex_blocked_on = nullptr;   // gave up: off the list already
        mutex_debug_waiter_free(sleeper_of(&w));
    }
    if (r == 0) m->owner = current_task();
    spinlock_release_irqrestore(&m->wait_lock, flags);
    return r;
}

void mutex_acquire(sleeping_mutex* m) { mutex_acquire_common(m, task_uninterruptible); }
int mutex_acquire_signalable(sleeping_mutex* m) { return mutex_acquire_common(m, task_interruptible); }
int mutex_acquire_killable(sleeping_mutex* m) { return mutex_acquire_common(m, task_killable); }

int mutex_try_acquire(sleeping_mutex* m) {
    s32 one = 1;
    if (!__atomic_compare_exchange_n(&m->count, &one, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return 0;
    m->owner = current_task();
    return 1;
}

void mutex_release(sleeping_mutex* m) {
    mutex_debug_unlock_check(m);
    if (__atomic_add_fetch(&m->count, 1, __ATOMIC_RELEASE) == 1) return;
    spinlock_irqsave_guard g(m->wait_lock);
    if (list_empty(&m->waiters)) {
        __atomic_store_n(&m->count, 1, __ATOMIC_RELEASE);
        return;
    }
    auto* w = list_first_entry(&m->waiters, lock_waiter, link);
    // Handed over: held again, with the waiting mark while others still wait.
    __atomic_store_n(&m->count, list_is_singular(&m->waiters) ? 0 : -1, __ATOMIC_RELAXED);
    task_record* next = w->task;
    m->owner = next;
    mutex_debug_wake_check(m, sleeper_of(w));
    mutex_debug_waiter_remove(m, sleeper_of(w), next->stack);
    __atomic_store_n(&w->granted, 1u, __ATOMIC_RELEASE);
    task_try_wake(next, task_interruptible | task_uninterruptible, 0);
}

// Reader/writer semaphores. While tasks are queued the count carries one waiting bias on top
// of the holders' (see sched/waits/rwsem.h); grants happen under the wait lock in queue order.
static void rwsem_grant_locked(rw_semaphore_record* sem) {
    while (!list_empty(&sem->waiters)) {
        auto* w = list_first_entry(&sem->waiters, lock_waiter, link);
        s32 c = __atomic_load_n(&sem->count, __ATOMIC_ACQUIRE);
        s32 holders = c - rwsem_waiting_bias;   // active count plus a writer's bias
        if (w->writer) {
            if (holders != 0) return;
            s32 val = rwsem_write_bias + (list_is_singular(&sem->waiters) ? 0 : rwsem_waiting_bias);
            if (!__atomic_compare_exchange_n(&sem->count, &c, val, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
                continue;
            grant(w);
            return;
        }
        if (holders < 0) return;   // a writer holds it
        s32 add = rwsem_active_bias + (list_is_singular(&sem->waiters) ? -rwsem_waiting_bias : 0);
        __atomic_add_fetch(&sem->count, add, __ATOMIC_ACQ_REL);
        grant(w);
    }
}

KERN_SCHED_TEXT static void rwsem_acquire_slow(rw_semaphore_record* sem, bool writer) {
    u32 flags = spinlock_acquire_irqsave(&sem->wait_lock);
    bool done = writer ? rw_sem_try_write(sem) : rw_sem_try_read(sem);
    if (!done) {
        lock_waiter w{{&w.link, &w.link}, current_task(), nullptr, 0, writer};
        if (list_empty(&sem->waiters)) __atomic_add_fetch(&sem->count, rwsem_waiting_bias, __ATOMIC_ACQ_REL);
        list_add_tail(&w.link, &sem->waiters);
        rwsem_grant_locked(sem);
        sleep_granted(&sem->wait_lock, &w, task_uninterruptible, sleep_no_limit);
    }
    spinlock_release_irqrestore(&sem->wait_lock, flags);
}

void rwsem_read_acquire(rw_semaphore_record* sem) { rwsem_acquire_slow(sem, false); }
void rwsem_write_acquire(rw_semaphore_record* sem) { rwsem_acquire_slow(sem, true); }

void rwsem_wake_waiters(rw_semaphore_record* sem) {
    spinlock_irqsave_guard g(sem->wait_lock);
    rwsem_grant_locked(sem);
}
void rwsem_wake_readers(rw_semaphore_record* sem) { rwsem_wake_waiters(sem); }

// ---------------------------------------------------------------- completions and bit waits

KERN_SCHED_TEXT static int completion_wait_common(completion_record* c, u32 state) {
    wait_entry_record e;
    wait_entry_init(&e, current_task(), wait_entry_default_wake);
    u32 flags = spinlock_acquire_irqsave(&c->wait.lock);
    int r = 0;
    if (!c->done) {
        e.flags = wait_entry_exclusive;
        list_add_tail(&e.link, &c->wait.entries);
        while (!c->done) {
            if (signal_pending_for(current_task(), state)) {
                r = -eintr;
                break;
            }
            set_state(state);
            spinlock_raw_release(&c->wait.lock);
            irq_enable();
            run_scheduler();
            irq_disable();
            spinlock_raw_acquire(&c->wait.lock);
        }
        list_del_init(&e.link);
        __atomic_store_n(&current_task()->run_state, task_state_running, __ATOMIC_RELEASE);
    }
    if (r == 0 && c->done != ~0u) c->done--;
    spinlock_release_irqrestore(&c->wait.lock, flags);
    return r;
}

void completion_wait(completion_record* c) { completion_wait_common(c, task_uninterruptible); }
int completion_wait_killable(completion_record* c) { return completion_wait_common(c, task_killable); }

static bool bit_is_set(const bit_wait_entry* e) {
    return __atomic_load_n(static_cast<u32*>(e->key.word) + e->key.bit / 32, __ATOMIC_ACQUIRE) &
           (1u << (e->key.bit % 32));
}

KERN_SCHED_TEXT int bit_wait_queued(wait_head_record* queue, bit_wait_entry* entry, bit_wait_action action, u32 state) {
    int r = 0;
    do {
        wait_entry_prepare(queue, &entry->entry, state);
        if (bit_is_set(entry)) r = action(entry);
    } while (bit_is_set(entry) && r == 0);
    wait_entry_finish(queue, &entry->entry);
    return r;
}

int bit_wait_word(void* word, int bit, bit_wait_action action, u32 state) {
    bit_wait_entry e;
    bit_wait_entry_init(&e, word, u32(bit));
    if (!bit_is_set(&e)) return 0;
    return bit_wait_queued(bit_wait_queue_of(word, u32(bit)), &e, action, state);
}

int bit_lock_wait_queued(wait_head_record* queue, bit_wait_entry* entry, bit_wait_action action, u32 state) {
    u32* w = static_cast<u32*>(entry->key.word) + entry->key.bit / 32;
    u32 mask = 1u << (entry->key.bit % 32);
    for (;;) {
        wait_entry_prepare_exclusive(queue, &entry->entry, state);
        if (bit_is_set(entry)) {
            int r = action(entry);
            if (r) {
                wait_entry_abort_exclusive(queue, &entry->entry, wake_mode_normal, &entry->key);
                return r;
            }
        }
        if (!(__atomic_fetch_or(w, mask, __ATOMIC_ACQUIRE) & mask)) break;
    }
    wait_entry_finish(queue, &entry->entry);
    return 0;
}

}  // namespace kern
