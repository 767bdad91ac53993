// Worker pools and their workers. A pool keeps just enough workers running: the scheduler
// tells it when a worker blocks or wakes, and it wakes an idle worker only when none of its
// workers is runnable and work is pending. Whichever worker finds no idle one left takes the
// manager role and creates another. Surplus idle workers leave after the idle time-out; while
// no worker can be made, the mayday timer calls the rescuers of the queues with items waiting.
#include "base/hw.h"
#include "base/lib/bitmap.h"
#include "core/kernel/system_thread.h"
#include "base/lib/format.h"
#include "base/log.h"
#include "base/percpu.h"
#include "core/kernel/cpu_hotplug.h"
#include "sched/waits/notifier.h"
#include "base/preempt.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "memory/objects/sized_alloc.h"
#include "irq_time/time/tick.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/balance/affinity.h"
#include "sched/classes/nice.h"
#include "sched/core/run_queue.h"
#include "sched/work/work_internal.h"
#include "sched/work/work_trace.h"
#include "services/symbol_table.h"

namespace kern {

// Both switches are plain globals. The time-out is added to last_active wherever a retire time is
// computed, so a new value also moves the retire time of workers that are already idle; a timer
// already armed keeps its old expiry.
u32 work_idle_timeout = work_idle_timeout_ticks;
u32 work_worker_create_failures;

namespace {

KERN_PERCPU(work_pool_record, cpu_work_pool);
work_pool_record unbound_work_pool;
// One slot per CPU: work_worker_sleeping_note fills it under the run-queue lock and
// work_worker_deferred_wake empties it once the wake-up can be done.
KERN_PERCPU(task_record*, worker_to_wake);

}  // namespace

// The hash depends only on the item's address, so work_run_one and work_busy_find reach the same
// bucket. The mask needs busy_hash_size to be a power of two. Example: address 0x1230 gives 291 +
// 4 = 295, and 295 & 63 is bucket 39.
static u32 busy_bucket(const work_item* w) {
    uptr a = reinterpret_cast<uptr>(w);
    return u32(((a >> 4) + (a >> 10)) & (busy_hash_size - 1));
}

// nr_running falls only when the worker goes from having no not-running flag to having at least
// one. Setting worker_cpu_intensive on a worker that is already rogue therefore leaves the count
// alone. The test must come before the flags are merged.
static void worker_set_flags(work_worker* wk, u32 flags) {
    if (!(wk->flags & worker_not_running) && (flags & worker_not_running))
        __atomic_fetch_sub(&wk->pool->nr_running, 1, __ATOMIC_SEQ_CST);
    wk->flags |= flags;
}
// The mirror of worker_set_flags: the count rises only when the last not-running flag goes.
// Clearing worker_cpu_intensive on a worker still marked worker_preparing adds nothing, which
// keeps the pair balanced.
static void worker_clear_flags(work_worker* wk, u32 flags) {
    u32 old = wk->flags;
    wk->flags &= ~flags;
    if ((old & worker_not_running) && !(wk->flags & worker_not_running))
        __atomic_fetch_add(&wk->pool->nr_running, 1, __ATOMIC_SEQ_CST);
}

// The limit is 1 and not 0 because the calling worker normally counts itself. Workers marked rogue
// or unbound are not counted, so they go on for as long as the list has items.
bool work_pool_keep_working(work_pool_record* p) {
    return !list_empty(&p->worklist) &&
           (__atomic_load_n(&p->nr_running, __ATOMIC_SEQ_CST) <= 1 || (p->flags & pool_high_pending));
}
bool work_pool_needs_new_worker(work_pool_record* p) { return work_pool_needs_worker(p) && !p->nr_idle; }

// Idle workers are added at the head, so this is the one that went idle last. Reusing it lets
// those at the tail grow old enough to retire.
static work_worker* first_idle(work_pool_record* p) {
    return list_empty(&p->idle_list) ? nullptr : list_first_entry(&p->idle_list, work_worker, entry);
}

// Pool lock held. The worker must be off both the idle list and the busy hash, since one entry
// node serves both. worker_idle is not among the not-running flags, so going idle does not itself
// move nr_running; worker_preparing has already taken the worker out of the count.
void work_worker_enter_idle(work_worker* wk) {
    work_pool_record* p = wk->pool;
    if ((wk->flags & worker_idle) || !list_empty(&wk->entry)) panic_halt("worker %u already idle", wk->id);
    worker_set_flags(wk, worker_idle);
    p->nr_idle++;
    wk->last_active = tick_count_read();
    list_add(&wk->entry, &p->idle_list);
    // A pending timer is left as it is: it was armed for a worker that has been idle longer, and
    // its callback re-arms itself for the next one.
    if (work_pool_too_many_idle(p) && !timer_pending(&p->idle_timer))
        timer_modify(&p->idle_timer, u32(wk->last_active) + work_idle_timeout);
}

// The worker idle longest: the end of the idle list.
static work_worker* oldest_idle(work_pool_record* p) { return list_last_entry(&p->idle_list, work_worker, entry); }
static u32 retire_at(const work_worker* wk) { return u32(wk->last_active) + work_idle_timeout; }
// The signed difference keeps the comparison right across a wrap of the 32-bit tick count. With
// now 0xfffffff0 and at 0x10 the difference is -32, so the time has not come yet. It holds while
// the two are less than 2^31 ticks apart.
static bool before(u32 now, u32 at) { return s32(now - at) < 0; }

static void worker_leave_idle(work_worker* wk) {
    work_pool_record* p = wk->pool;
    if (!(wk->flags & worker_idle)) panic_halt("worker %u not idle", wk->id);
    worker_clear_flags(wk, worker_idle);
    p->nr_idle--;
    list_del_init(&wk->entry);
}

// For callers that do not hold the pool lock, which guards worker_ids. work_worker_destroy already
// holds it and releases the id directly.
static void id_release(work_pool_record* p, int id) {
    u32 f = spinlock_acquire_irqsave(&p->lock);
    id_allocator_release(&p->worker_ids, id);
    spinlock_release_irqrestore(&p->lock, f);
}

// Call without the pool lock, since the allocations may sleep. The new worker is not yet in
// nr_workers or on the idle list; work_worker_start must follow with the lock held.
work_worker* work_worker_create(work_pool_record* p, bool bind) {
    u32 fail = __atomic_load_n(&work_worker_create_failures, __ATOMIC_ACQUIRE);
    // Each caller that gets through takes exactly one failure from the counter, even when several
    // create workers at once. A failed exchange reloads fail, and the loop ends without a failure
    // once the counter reads 0.
    while (fail && !__atomic_compare_exchange_n(&work_worker_create_failures, &fail, fail - 1, false,
                                                __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
    if (fail) return nullptr;
    int id;
    for (;;) {
        // Memory for the id table is set aside before the lock is taken, because the allocation
        // may sleep. If another creator uses it up first, the get returns -eagain and the loop
        // stocks up again; another error gives up.
        if (id_allocator_preload(&p->worker_ids, alloc_kernel)) return nullptr;
        u32 f = spinlock_acquire_irqsave(&p->lock);
        int r = id_allocator_get(&p->worker_ids, nullptr, &id);
        spinlock_release_irqrestore(&p->lock, f);
        if (!r) break;
        if (r != -eagain) return nullptr;
    }
    auto* wk = static_cast<work_worker*>(sized_alloc(sizeof(work_worker), alloc_kernel | alloc_zero));
    if (!wk) {
        id_release(p, id);
        return nullptr;
    }
    list_init(&wk->entry);
    list_init(&wk->scheduled);
    wk->pool = p;
    // The worker starts outside the running count. Its thread clears this flag just before it
    // processes items and sets it again afterwards, so waking up and managing are not counted as
    // running work.
    wk->flags = worker_preparing;
    wk->id = u32(id);
    char name[16];
    if (p->cpu == work_cpu_unbound) snprintf(name, sizeof(name), "kworker/u:%u", wk->id);
    else snprintf(name, sizeof(name), "kworker/%u:%u", p->cpu, wk->id);
    wk->task = system_thread_spawn(work_worker_thread, wk, -1, "%s", name);
    if (is_err(wk->task)) {
        id_release(p, id);
        object_free(wk);
        return nullptr;
    }
    if (p->cpu != work_cpu_unbound && (__atomic_load_n(&p->flags, __ATOMIC_ACQUIRE) & pool_disassociated)) {
        // The pool's CPU is gone: its new workers run anywhere until it returns.
        wk->task->task_flags |= task_flag_bound_cpu;
        wk->flags |= worker_rogue;
    } else if (bind && p->cpu != work_cpu_unbound) {
        system_thread_pin_cpu(wk->task, int(p->cpu));
    } else {
        wk->task->task_flags |= task_flag_bound_cpu;
        // This flag is never cleared, so the unbound pool's nr_running stays 0.
        // work_pool_needs_worker then holds whenever items wait there, and its workers are not
        // limited to one running at a time.
        if (p->cpu == work_cpu_unbound) wk->flags |= worker_unbound;
    }
    return wk;
}

// Pool lock held. The worker must be idle before its thread gets the lock, because the thread's
// loop begins with worker_leave_idle, which panics on a worker that is not idle.
void work_worker_start(work_worker* wk) {
    wk->flags |= worker_started;
    wk->pool->nr_workers++;
    work_worker_enter_idle(wk);
    task_wake(wk->task);
}

// Pool lock held on entry and exit; dropped while its thread is stopped.
void work_worker_destroy(work_worker* wk) {
    work_pool_record* p = wk->pool;
    if (wk->current_item || !list_empty(&wk->scheduled)) panic_halt("worker %u destroyed while busy", wk->id);
    // The counts and the list are put right before the lock is dropped, so nobody can pick this
    // worker from the idle list while its thread is ending.
    if (wk->flags & worker_started) p->nr_workers--;
    if (wk->flags & worker_idle) p->nr_idle--;
    list_del_init(&wk->entry);
    // Set under the lock and before the halt: the woken thread tests it first and returns without
    // calling worker_leave_idle, whose bookkeeping has been done here.
    wk->flags |= worker_die;
    spinlock_release_irq(&p->lock);
    system_thread_halt(wk->task);
    // The id is copied out before the record is freed, and is given back only after the thread has
    // stopped, so no new worker can carry the same id while the old one exists.
    u32 id = wk->id;
    object_free(wk);
    spinlock_acquire_irq(&p->lock);
    id_allocator_release(&p->worker_ids, int(id));
}

// Retires idle workers beyond the idle rule, oldest first, once they have been idle for the
// time-out; the idle timer comes back for the next one.
static bool destroy_surplus(work_pool_record* p) {
    bool did = false;
    // Destroying drops the lock, so the idle rule and the oldest worker are worked out afresh on
    // each pass.
    while (work_pool_too_many_idle(p)) {
        work_worker* wk = oldest_idle(p);
        u32 now = u32(tick_count_read());
        if (before(now, retire_at(wk))) {
            timer_modify(&p->idle_timer, retire_at(wk));
            break;
        }
        work_worker_destroy(wk);
        did = true;
    }
    return did;
}

// Makes a worker while the pool needs one; from 2 ticks on, the mayday timer asks the rescuers
// for help until one is made. Pool lock held on entry and exit, dropped meanwhile.
static bool create_needed(work_pool_record* p) {
    if (!work_pool_needs_new_worker(p)) return false;
    for (;;) {
        spinlock_release_irq(&p->lock);
        // Armed before the first attempt, because the attempt itself may block for a long time
        // while allocating memory.
        timer_modify(&p->mayday_timer, u32(tick_count_read()) + work_mayday_initial_ticks);
        work_worker* fresh = nullptr;
        for (;;) {
            fresh = work_worker_create(p, true);
            if (fresh) break;
            spinlock_acquire_irq(&p->lock);
            // An idle worker may have turned up or the list may have been emptied while the lock
            // was free; then there is no point in retrying.
            bool needed = work_pool_needs_new_worker(p);
            spinlock_release_irq(&p->lock);
            if (!needed) break;
            // Under memory pressure: try again later (interruptible, so a wake-up retries now).
            sleep_timeout_interruptible(work_create_retry_ticks);
        }
        // The lock must not be held here: the callback takes it, and waiting for a running
        // callback with the lock held would deadlock. The cancel also ends the callback's own
        // re-arming.
        timer_cancel_sync(&p->mayday_timer);
        spinlock_acquire_irq(&p->lock);
        if (fresh) {
            work_worker_start(fresh);
            return true;
        }
        // The need can come back between the check in the inner loop and this point, and the
        // mayday timer is now off, so the whole round starts again.
        if (!work_pool_needs_new_worker(p)) return false;
    }
}

// Pool lock held on entry and exit; dropped while a thread is created or stopped.
bool work_pool_manage(work_worker* wk) {
    work_pool_record* p = wk->pool;
    // One manager at a time per pool, since the lock is dropped during the work. False tells the
    // caller that nothing has changed, so it goes on instead of checking the pool again.
    if (p->flags & pool_manager_active) return false;
    // Cleared before the work starts: a request from the idle timer that arrives while the lock is
    // dropped stays set and is seen on a later check.
    p->flags &= ~pool_manage;
    p->flags |= pool_manager_active;
    bool did = destroy_surplus(p);
    did |= create_needed(p);
    p->flags &= ~pool_manager_active;
    return did;
}

void work_pool_idle_timer_expired(work_pool_record* p) {
    u32 f = spinlock_acquire_irqsave(&p->lock);
    if (work_pool_too_many_idle(p)) {
        work_worker* wk = oldest_idle(p);
        if (before(u32(tick_count_read()), retire_at(wk))) {
            timer_modify(&p->idle_timer, retire_at(wk));
        } else {
            // Retiring drops the lock and stops a thread, so it is left to a worker: the one woken
            // here finds pool_manage in its loop and calls work_pool_manage.
            p->flags |= pool_manage;
            work_pool_wake_first_idle(p);
        }
    }
    spinlock_release_irqrestore(&p->lock, f);
}

void work_pool_mayday_timer_expired(work_pool_record* p) {
    u32 f = spinlock_acquire_irqsave(&p->lock);
    // Sending again for the same items on every expiry costs little: work_mayday_send wakes a
    // rescuer only when its bit was clear.
    if (work_pool_needs_new_worker(p))
        list_for_each_entry(w, &p->worklist, work_item, entry) work_mayday_send(w);
    spinlock_release_irqrestore(&p->lock, f);
    // Re-armed whether or not help is still needed; create_needed stops the timer when its attempt
    // is over.
    timer_modify(&p->mayday_timer, u32(tick_count_read()) + work_mayday_interval_ticks);
}

// The part, function and colour are read up front. The data word is overwritten below, and the
// function may free its item, so w is not dereferenced once fn has been called.
void work_run_one(work_worker* wk, work_item* w) {
    work_pool_record* p = wk->pool;
    work_queue_part* part = work_item_part(w);
    bool cpu_intensive = part->queue->flags & wq_cpu_intensive;
    work_fn fn = w->func;
    // No item runs twice at once in one pool: a second instance waits behind the first.
    if (work_worker* other = work_busy_find(p, w)) {
        // The other worker finds the item on its scheduled list when its current function returns.
        // The calling worker has not entered the busy hash yet, so it can simply go on with
        // something else.
        work_move_linked(w, &other->scheduled, nullptr);
        return;
    }
    list_add(&wk->entry, &p->busy_hash[busy_bucket(w)]);
    wk->current_item = w;
    wk->current_part = part;
    u32 colour = work_item_colour(w);
    if (!(w->data & work_pending)) panic_halt("work item %p run without pending", static_cast<void*>(w));
    // The CPU number replaces the part, so the item still names the pool it last ran in. Example:
    // CPU 2 gives 0x200 plus the pending bit. This comes after the part and colour have been read.
    __atomic_store_n(&w->data, (p->cpu << 8) | work_pending, __ATOMIC_RELEASE);
    list_del_init(&w->entry);
    if (p->flags & pool_high_pending) {
        // With w off the list, a further high-priority item at the front gets another worker at
        // once, whatever nr_running says. When the front is an ordinary item or the list is empty,
        // the flag goes and the normal rule applies again.
        if (!list_empty(&p->worklist) &&
            (work_item_part(list_first_entry(&p->worklist, work_item, entry))->queue->flags & wq_high_priority))
            work_pool_wake_first_idle(p);
        else
            p->flags &= ~pool_high_pending;
    }
    if (cpu_intensive) {
        worker_set_flags(wk, worker_cpu_intensive);
        // Leaving the count may have brought it to 0. This worker will not sleep soon, so the
        // sleeping hook would not wake a successor; it is done here.
        if (__atomic_load_n(&p->nr_running, __ATOMIC_SEQ_CST) == 0 && !list_empty(&p->worklist))
            work_pool_wake_first_idle(p);
    }
    spinlock_release_irq(&p->lock);
    // From here on the item can be queued again, even by its own function. It must already be off
    // the list by then, as its entry node would be reused. A new instance in this pool meets the
    // busy-hash check above.
    __atomic_fetch_and(&w->data, ~work_pending, __ATOMIC_SEQ_CST);
    tracepoint_fire(tracepoint_work_started, static_cast<const work_item*>(w), fn);
    fn(w);
    tracepoint_fire(tracepoint_work_finished, static_cast<const work_item*>(w));
    if (preempt_count() & ~preempt_active) {
        // Reported, then put right: the worker must be able to sleep again.
        log_printf(KERN_ERR "work function left the preemption count at %#x (%s, worker %u)\n",
                   u32(preempt_count()), current_task()->command_name, wk->id);
        symbol_print_formatted("    last function: %s\n", reinterpret_cast<uptr>(fn));
        dump_call_stack();
        current_thread()->nesting_count = 0;
    }
    spinlock_acquire_irq(&p->lock);
    if (cpu_intensive) worker_clear_flags(wk, worker_cpu_intensive);
    list_del_init(&wk->entry);
    wk->current_item = nullptr;
    wk->current_part = nullptr;
    // Reported with the lock held again and after the worker has left the busy hash, so a flush
    // that this completes no longer finds the item running here.
    work_color_done(part, colour);
}

void work_run_scheduled(work_worker* wk) {
    while (!list_empty(&wk->scheduled)) work_run_one(wk, list_first_entry(&wk->scheduled, work_item, entry));
}

// Each outer pass is one wake-up: leave idle, work or manage while there is a need, go idle,
// sleep. The lock is held throughout except where the called methods drop it.
int work_worker_thread(void* arg) {
    auto* wk = static_cast<work_worker*>(arg);
    work_pool_record* p = wk->pool;
    current_task()->task_flags |= task_flag_wq_worker;
    for (;;) {
        spinlock_acquire_irq(&p->lock);
        if (wk->flags & worker_die) {
            spinlock_release_irq(&p->lock);
            current_task()->task_flags &= ~task_flag_wq_worker;
            return 0;
        }
        worker_leave_idle(wk);
        for (;;) {
            if (work_pool_needs_worker(p)) {
                // The last worker out of idle sees to a successor before it runs anything, so that
                // one is ready if it blocks. When managing did something the lock was dropped, so
                // the need is tested again.
                if (!p->nr_idle && work_pool_manage(wk)) continue;
                if (!list_empty(&wk->scheduled)) panic_halt("worker %u woke with scheduled work", wk->id);
                worker_clear_flags(wk, worker_preparing);
                work_worker_process(wk);
                worker_set_flags(wk, worker_preparing);
            }
            if ((work_pool_needs_new_worker(p) || (p->flags & pool_manage)) && work_pool_manage(wk)) continue;
            break;
        }
        // worker_preparing is still set at this point, so clearing the rogue flags in the rebind
        // does not change nr_running.
        if (wk->flags & worker_rebind) work_worker_rebind(wk);
        work_worker_enter_idle(wk);
        // The state is set before the lock is released. A wake-up that comes between the release
        // and run_scheduler then makes the thread runnable again instead of being lost.
        __atomic_store_n(&current_task()->run_state, s32(task_state_interruptible), __ATOMIC_SEQ_CST);
        spinlock_release_irq(&p->lock);
        run_scheduler();
    }
}

// The list must not be empty on entry, as the first item is taken without a test; the caller has
// just checked work_pool_needs_worker.
void work_worker_process(work_worker* wk) {
    work_pool_record* p = wk->pool;
    do {
        work_item* w = list_first_entry(&p->worklist, work_item, entry);
        if (!(w->data & work_linked)) {
            work_run_one(wk, w);
            // While the function ran without the lock, another worker may have left a second
            // instance of the same item on this list.
            if (!list_empty(&wk->scheduled)) work_run_scheduled(wk);
        } else {
            // A linked item takes its barriers along, so this one worker runs them straight after
            // it and in order.
            work_move_linked(w, &wk->scheduled, nullptr);
            work_run_scheduled(wk);
        }
    } while (work_pool_keep_working(p));
}

namespace {

void pool_init(work_pool_record* p, u32 cpu) {
    spinlock_init(&p->lock, "work_pool.lock");
    list_init(&p->worklist);
    list_init(&p->idle_list);
    for (auto& h : p->busy_hash) list_init(&h);
    p->cpu = cpu;
    p->flags = 0;
    p->nr_workers = p->nr_idle = p->nr_running = 0;
    id_table_init(&p->worker_ids);
    p->idle_timer.callback = [](u32 data) { work_pool_idle_timer_expired(reinterpret_cast<work_pool_record*>(uptr(data))); };
    p->idle_timer.data = u32(uptr(p));
    wheel_timer_init(&p->idle_timer);
    p->mayday_timer.callback = [](u32 data) {
        work_pool_mayday_timer_expired(reinterpret_cast<work_pool_record*>(uptr(data)));
    };
    p->mayday_timer.data = u32(uptr(p));
    wheel_timer_init(&p->mayday_timer);
}

}  // namespace

work_pool_record* work_pool_of_cpu(u32 cpu) {
    return cpu == work_cpu_unbound ? &unbound_work_pool : per_cpu_ptr(&cpu_work_pool, int(cpu));
}

bool work_pool_needs_worker(work_pool_record* p) {
    // A count of 0 means that no counted worker is runnable. A waiting high-priority item
    // overrides the count.
    return !list_empty(&p->worklist) &&
           (__atomic_load_n(&p->nr_running, __ATOMIC_SEQ_CST) == 0 || (p->flags & pool_high_pending));
}

// The worker stays on the idle list until its thread takes the lock, so a second call before that
// picks the same one. With no idle worker nothing happens.
void work_pool_wake_first_idle(work_pool_record* p) {
    if (work_worker* wk = first_idle(p)) task_wake(wk->task);
}

// Pool lock held. Returns the node to insert before: behind the high-priority items at the front,
// which keeps their order, and ahead of the first ordinary one. For H1 H2 N1 that is N1; with no
// ordinary item it is the list head, meaning the end. It also sets pool_high_pending, so call it
// only when inserting.
list_node* work_high_priority_position(work_pool_record* p) {
    list_node* pos = p->worklist.next;
    while (pos != &p->worklist &&
           (work_item_part(list_entry(pos, work_item, entry))->queue->flags & wq_high_priority))
        pos = pos->next;
    p->flags |= pool_high_pending;
    return pos;
}

work_worker* work_busy_find(work_pool_record* p, work_item* w) {
    list_node* head = &p->busy_hash[busy_bucket(w)];
    for (list_node* n = head->next; n != head; n = n->next) {
        auto* wk = list_entry(n, work_worker, entry);
        if (wk->current_item == w) return wk;
    }
    return nullptr;
}

// Example: A is linked to barrier B and C follows. A and B move, and nextp receives C. If nothing
// follows, nextp is made from the list head itself; it may only be used for its entry address.
void work_move_linked(work_item* w, list_node* head, work_item** nextp) {
    // The item and every barrier linked behind it move together.
    for (;;) {
        list_node* after = w->entry.next;
        list_del(&w->entry);
        list_add_tail(&w->entry, head);
        if (!(w->data & work_linked)) {
            if (nextp) *nextp = list_entry(after, work_item, entry);
            return;
        }
        w = list_entry(after, work_item, entry);
    }
}

bool work_pool_too_many_idle(const work_pool_record* p) {
    // The active manager has left the idle list but counts as idle. Example: 7 workers with 3 idle
    // leave 4 busy, and (3 - 2) * 4 >= 4 is too many; with 8 workers, 4 >= 5 fails. More than 2
    // here means at least 2 are really listed, so oldest_idle has an entry to return.
    s32 idle = p->nr_idle + ((p->flags & pool_manager_active) ? 1 : 0);
    s32 busy = p->nr_workers - idle;
    return idle > 2 && (idle - 2) * 4 >= busy;
}

int work_mayday_send(work_item* w) {
    work_queue_part* part = work_item_part(w);
    if (!part) return 0;
    work_queue_record* q = part->queue;
    if (!(q->flags & wq_has_rescuer) || !q->rescuer) return 0;
    // The mask has bits for CPUs only, so the unbound pool uses bit 0; work_rescue turns it back
    // by looking at the queue's wq_unbound flag.
    u32 cpu = part->pool->cpu == work_cpu_unbound ? 0 : part->pool->cpu;
    // The old value shows whether the bit was already set. Only the caller that sets it wakes the
    // rescuer. Returns 1 in both cases, as help has been asked for.
    if (!(__atomic_fetch_or(&q->mayday_mask, 1u << cpu, __ATOMIC_SEQ_CST) & (1u << cpu)))
        task_wake(q->rescuer->task);
    return 1;
}

int work_worker_bind_cpu(work_worker* wk) {
    work_pool_record* p = wk->pool;
    cpu_mask mask;
    for (;;) {
        // The unbound pool has no CPU of its own: the rescuer runs anywhere.
        mask.bits = (p->cpu == work_cpu_unbound || (p->flags & pool_disassociated)) ? ~0u : 1u << p->cpu;
        task_allowed_cpus_set(current_task(), &mask);
        spinlock_acquire_irq(&p->lock);
        if (p->cpu == work_cpu_unbound || (p->flags & pool_disassociated)) return 0;
        // The affinity was set without the lock, so the CPU may have gone or come back meanwhile.
        // Under the lock both the current CPU and the mask must match, for CPU 2 a mask of 0x4;
        // otherwise the lock is dropped and the loop tries again.
        if (this_cpu_id() == int(p->cpu) && current_task()->allowed_cpus.bits == (1u << p->cpu)) return 1;
        spinlock_release_irq(&p->lock);
        cpu_relax();
        run_scheduler();
    }
}

// Runs on the pools that asked for help: takes this queue's items off their work lists and runs
// them itself, so a queue needed to free memory goes on when no worker can be made.
int work_rescuer_thread(void* arg) {
    auto* wk = static_cast<work_worker*>(arg);
    task_nice_set(current_task(), work_rescuer_nice);
    for (;;) {
        // Set before the stop test and the scan of the mask, so a request that arrives during
        // either leaves the thread runnable and run_scheduler does not sleep through it.
        __atomic_store_n(&current_task()->run_state, s32(task_state_interruptible), __ATOMIC_SEQ_CST);
        if (system_thread_stop_requested()) {
            __atomic_store_n(&current_task()->run_state, s32(task_state_running), __ATOMIC_SEQ_CST);
            return 0;
        }
        work_rescue(wk);
        run_scheduler();
    }
}

int work_rescue(work_worker* wk) {
    work_queue_record* q = wk->rescue_queue;
    int rescued = 0;
    for (u32 cpu = 0; cpu < max_cpus; cpu++) {
        if (!(__atomic_load_n(&q->mayday_mask, __ATOMIC_SEQ_CST) & (1u << cpu))) continue;
        __atomic_store_n(&current_task()->run_state, s32(task_state_running), __ATOMIC_SEQ_CST);
        // Cleared before the work list is read. A request made later sets the bit again and wakes
        // the rescuer for another round.
        __atomic_fetch_and(&q->mayday_mask, ~(1u << cpu), __ATOMIC_SEQ_CST);
        work_pool_record* p = work_pool_of_cpu((q->flags & wq_unbound) ? work_cpu_unbound : cpu);
        work_queue_part* part = work_part_of(q, p->cpu);
        // One rescuer serves every pool in turn, so its pool changes here. It carries no count
        // from one pool to the next, because worker_preparing stays set for its whole life.
        wk->pool = p;
        work_worker_bind_cpu(wk);  // pool lock held from here
        if (!list_empty(&wk->scheduled)) panic_halt("rescuer of %s has scheduled work", q->name);
        for (list_node* n = p->worklist.next; n != &p->worklist;) {
            work_item* w = list_entry(n, work_item, entry);
            if (work_item_part(w) != part) {
                n = n->next;
                continue;
            }
            work_item* next = nullptr;
            work_move_linked(w, &wk->scheduled, &next);
            // The moved items are no longer on this list, so the walk goes on from the node that
            // followed the chain. At the end that is the list head, which ends the loop.
            n = &next->entry;
        }
        work_run_scheduled(wk);
        // The rescuer took only its own queue's items. What remains is handed to an idle worker if
        // there is one.
        if (work_pool_keep_working(p)) work_pool_wake_first_idle(p);
        spinlock_release_irq(&p->lock);
        rescued++;
    }
    return rescued;
}

work_worker* work_rescuer_create(work_queue_record* q) {
    auto* wk = static_cast<work_worker*>(sized_alloc(sizeof(work_worker), alloc_kernel | alloc_zero));
    if (!wk) return nullptr;
    list_init(&wk->entry);
    list_init(&wk->scheduled);
    wk->rescue_queue = q;
    wk->pool = work_pool_of_cpu(work_cpu_unbound);
    // Never counted among a pool's running workers: the scheduler hooks do not see it.
    wk->flags = worker_preparing;
    wk->task = system_thread_spawn(work_rescuer_thread, wk, -1, "%s", q->name);
    if (is_err(wk->task)) {
        object_free(wk);
        return nullptr;
    }
    wk->task->task_flags |= task_flag_bound_cpu;
    task_wake(wk->task);
    return wk;
}

void work_rescuer_destroy(work_worker* wk) {
    system_thread_halt(wk->task);
    object_free(wk);
}

// Adds back what work_worker_sleeping_hook took off when the worker blocked. Workers with a
// not-running flag are skipped in both, and threads without a worker record are ignored.
void work_worker_waking_hook(task_record* t, int) {
    auto* wk = static_cast<work_worker*>(system_thread_own_data(t));
    if (wk && !(wk->flags & worker_not_running)) __atomic_fetch_add(&wk->pool->nr_running, 1, __ATOMIC_SEQ_CST);
}

// Takes the blocking worker out of the count and returns the task to wake in its place, or null. A
// task comes back only when the count reaches 0 with items waiting and an idle worker at hand.
task_record* work_worker_sleeping_hook(task_record* t, int cpu) {
    auto* wk = static_cast<work_worker*>(system_thread_own_data(t));
    if (!wk || (wk->flags & worker_not_running)) return nullptr;
    if (cpu != this_cpu_id()) panic_halt("worker %u sleeps on CPU%d from CPU%d", wk->id, cpu, this_cpu_id());
    work_pool_record* p = wk->pool;
    // Unlocked: only this CPU changes these while its worker runs, and idle workers are
    // woken only from here or under the pool lock.
    if (__atomic_sub_fetch(&p->nr_running, 1, __ATOMIC_SEQ_CST) == 0 && !list_empty(&p->worklist)) {
        work_worker* idle = first_idle(p);
        return idle ? idle->task : nullptr;
    }
    return nullptr;
}

void work_worker_deferred_wake() {
    task_record* t = this_cpu(worker_to_wake);
    if (!t) return;
    this_cpu(worker_to_wake) = nullptr;
    task_wake(t);
}

// Called by the scheduler with its run-queue lock held: the wake-up waits for the unlock.
void work_worker_sleeping_note(task_record* prev, int cpu) {
    if (task_record* t = work_worker_sleeping_hook(prev, cpu)) this_cpu(worker_to_wake) = t;
}

void work_pools_setup() {
    for (int cpu = 0; cpu < max_cpus; cpu++) pool_init(work_pool_of_cpu(u32(cpu)), u32(cpu));
    pool_init(&unbound_work_pool, work_cpu_unbound);
}

// More workers are made only by a pool's own workers, through work_pool_manage, so each online
// CPU's pool and the unbound one need a first worker here. The unbound index comes after the CPUs
// and is not asked whether it is online.
int work_pools_init() {
    work_pools_setup();
    for (u32 cpu = 0; cpu < pool_count; cpu++) {
        if (cpu != work_cpu_unbound && !cpu_is_online(int(cpu))) continue;
        work_pool_record* p = work_pool_of_cpu(cpu);
        work_worker* wk = work_worker_create(p, true);
        if (!wk) return -enomem;
        spinlock_acquire_irq(&p->lock);
        work_worker_start(wk);
        spinlock_release_irq(&p->lock);
    }
    return 0;
}

// ---- the pool's CPU going and coming back

namespace {

void worker_allowed_set(work_worker* wk, u32 mask) { task_allowed_cpus_force(wk->task, mask); }

// Pool lock held. fn must leave the worker's entry where it is, as the walk continues from it.
template <typename F>
void for_each_worker(work_pool_record* p, F fn) {
    list_for_each_entry(wk, &p->idle_list, work_worker, entry) fn(wk);
    for (auto& h : p->busy_hash) list_for_each_entry(wk, &h, work_worker, entry) fn(wk);
}

}  // namespace

// Pool lock held: a worker that ran rogue while its CPU was away belongs to it again. Its
// next wake-up places it there.
void work_worker_rebind(work_worker* wk) {
    worker_clear_flags(wk, worker_rogue | worker_rebind);
    worker_allowed_set(wk, 1u << wk->pool->cpu);
}

int work_pool_cpu_event(notify_block*, unsigned long event, void* hcpu) {
    int cpu = int(reinterpret_cast<uptr>(hcpu));
    if (cpu < 0 || cpu >= max_cpus) return notify_done;
    work_pool_record* p = work_pool_of_cpu(u32(cpu));
    // Bit 0x10 is ignored, so events 0x17 and 7 take the same branch.
    switch (event & ~0x10ul) {
    case 7: {
        // The CPU is dead: its workers and whatever waits in its list are served elsewhere,
        // outside the concurrency count, until it returns.
        u32 others = __atomic_load_n(&cpu_active_word, __ATOMIC_ACQUIRE) & cpu_online_word;
        spinlock_acquire_irq(&p->lock);
        p->flags |= pool_disassociated;
        for_each_worker(p, [&](work_worker* wk) {
            worker_clear_flags(wk, worker_rebind);
            worker_set_flags(wk, worker_rogue);
            worker_allowed_set(wk, others);
        });
        // A worker asleep inside its function had already been taken off by the sleeping hook, and
        // worker_set_flags took it off again. Storing 0 clears that error; rogue workers are not
        // counted when they wake.
        __atomic_store_n(&p->nr_running, 0, __ATOMIC_SEQ_CST);
        if (!list_empty(&p->worklist)) work_pool_wake_first_idle(p);
        spinlock_release_irq(&p->lock);
        return notify_ok;
    }
    case 2:
        spinlock_acquire_irq(&p->lock);
        if (p->flags & pool_disassociated) {
            p->flags &= ~pool_disassociated;
            // Idle workers go home now; busy ones when they next go idle.
            for_each_worker(p, [&](work_worker* wk) {
                // An idle worker is at rest and can be moved at once. A busy one may be in the
                // middle of a function, so it keeps worker_rogue, stays outside the count and
                // rebinds itself in work_worker_thread before it goes idle.
                if (wk->flags & worker_idle) work_worker_rebind(wk);
                else worker_set_flags(wk, worker_rebind);
            });
        }
        spinlock_release_irq(&p->lock);
        return notify_ok;
    default: return notify_done;
    }
}

}  // namespace kern
