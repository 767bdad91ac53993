// Worker pools and their workers. A pool keeps just enough workers running: the scheduler
// tells it when a worker blocks or wakes, and it wakes an idle worker only when none of its
// workers is runnable and work is pending. Whichever worker finds no idle one left takes the
// manager role and creates another.
#include "base/hw.h"
#include "core/system_thread.h"
#include "base/lib/format.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/task_record.h"
#include "core/warn.h"
#include "memory/sized_alloc.h"
#include "irq_time/tick.h"
#include "sched/run_queue.h"
#include "sched/work_internal.h"

namespace kern {

namespace {

// Runs queued work items in kernel threads, from one pool per CPU and one unbound pool.
// worker_thread leaves the idle list, feeds items from the pool's worklist to run_one, and goes
// idle again once pool_keep_working says to stop. The pool lock guards the lists and pool flags
// and is dropped around the work function and thread creation; nr_running is atomic because the
// scheduler hooks change it without that lock. work_pools_init sets up every pool before it starts
// the first workers.
KERN_PERCPU(work_pool_record, cpu_work_pool);
work_pool_record unbound_work_pool;
// Holds at most one task per CPU: work_worker_sleeping_note fills it under the run-queue lock,
// work_worker_deferred_wake empties it.
KERN_PERCPU(task_record*, worker_to_wake);

// The mask works as a modulo only while busy_hash_size is a power of two. Insertion and
// work_busy_find must use the same bucket.
u32 busy_bucket(const work_item* w) {
    uptr a = reinterpret_cast<uptr>(w);
    return u32(((a >> 4) + (a >> 10)) & (busy_hash_size - 1));
}

// nr_running drops only when the first flag of the worker_not_running mask goes up, so a worker
// holding several of them is subtracted once.
void worker_set_flags(work_worker* wk, u32 flags) {
    if (!(wk->flags & worker_not_running) && (flags & worker_not_running))
        __atomic_fetch_sub(&wk->pool->nr_running, 1, __ATOMIC_SEQ_CST);
    wk->flags |= flags;
}
// The worker counts as running again only when its last flag in the mask goes, so the old value
// has to be read before the clear.
void worker_clear_flags(work_worker* wk, u32 flags) {
    u32 old = wk->flags;
    wk->flags &= ~flags;
    if ((old & worker_not_running) && !(wk->flags & worker_not_running))
        __atomic_fetch_add(&wk->pool->nr_running, 1, __ATOMIC_SEQ_CST);
}

// Asked by a worker that is itself counted, hence the limit of 1 where work_pool_needs_worker
// tests for 0. With nr_running at 2 another worker can carry on, so this one stops unless
// high-priority work is pending.
bool pool_keep_working(work_pool_record* p) {
    return !list_empty(&p->worklist) &&
           (__atomic_load_n(&p->nr_running, __ATOMIC_SEQ_CST) <= 1 || (p->flags & pool_high_pending));
}
bool pool_needs_new_worker(work_pool_record* p) { return work_pool_needs_worker(p) && !p->nr_idle; }

work_worker* first_idle(work_pool_record* p) {
    return list_empty(&p->idle_list) ? nullptr : list_first_entry(&p->idle_list, work_worker, entry);
}

// Pool lock held. The one link, entry, serves both the idle list and the busy hash, so it must be
// on neither here. Adding at the head makes first_idle return the worker that went idle last.
void worker_enter_idle(work_worker* wk) {
    work_pool_record* p = wk->pool;
    if ((wk->flags & worker_idle) || !list_empty(&wk->entry)) panic_halt("worker %u already idle", wk->id);
    worker_set_flags(wk, worker_idle);
    p->nr_idle++;
    wk->last_active = tick_count_read();
    list_add(&wk->entry, &p->idle_list);
}

void worker_leave_idle(work_worker* wk) {
    work_pool_record* p = wk->pool;
    if (!(wk->flags & worker_idle)) panic_halt("worker %u not idle", wk->id);
    worker_clear_flags(wk, worker_idle);
    p->nr_idle--;
    list_del_init(&wk->entry);
}

int worker_thread(void* arg);

// Call without the pool lock: it takes the lock itself for the id, and the allocation may sleep.
// The new worker is not yet counted or idle; worker_start does that. CPU 2's first worker, with id
// 0, is named kworker/2:0. Null means that memory or the thread could not be had.
work_worker* worker_create(work_pool_record* p) {
    auto* wk = static_cast<work_worker*>(sized_alloc(sizeof(work_worker), alloc_kernel | alloc_zero));
    if (!wk) return nullptr;
    list_init(&wk->entry);
    list_init(&wk->scheduled);
    wk->pool = p;
    wk->flags = worker_preparing;
    {
        u32 f = spinlock_acquire_irqsave(&p->lock);
        wk->id = p->next_id++;
        spinlock_release_irqrestore(&p->lock, f);
    }
    char name[16];
    if (p->cpu == work_cpu_unbound) snprintf(name, sizeof(name), "kworker/u:%u", wk->id);
    else snprintf(name, sizeof(name), "kworker/%u:%u", p->cpu, wk->id);
    wk->task = system_thread_spawn(worker_thread, wk, -1, "%s", name);
    if (is_err(wk->task)) {
        object_free(wk);
        return nullptr;
    }
    if (p->cpu != work_cpu_unbound) {
        system_thread_pin_cpu(wk->task, int(p->cpu));
    } else {
        wk->task->task_flags |= task_flag_bound_cpu;
        wk->flags |= worker_unbound;
    }
    return wk;
}

// Pool lock held. The worker must be idle before the wake, because the thread's first act after
// taking the lock is worker_leave_idle, which panics on a worker that is not idle.
void worker_start(work_worker* wk) {
    wk->flags |= worker_started;
    wk->pool->nr_workers++;
    worker_enter_idle(wk);
    task_wake(wk->task);
}

// Pool lock held on entry and exit; dropped while a thread is created.
bool manage_workers(work_worker* wk) {
    work_pool_record* p = wk->pool;
    // One manager per pool: since the lock is dropped below, a second worker could otherwise enter
    // and create threads for the same shortage.
    if (p->flags & pool_manager_active) return false;
    p->flags &= ~pool_manage;
    p->flags |= pool_manager_active;
    bool did = false;
    while (pool_needs_new_worker(p)) {
        spinlock_release_irq(&p->lock);
        work_worker* fresh = worker_create(p);
        if (!fresh) {
            // Under memory pressure: try again later (interruptible, so a wake-up retries now).
            sleep_timeout_interruptible(100);
            spinlock_acquire_irq(&p->lock);
            continue;
        }
        spinlock_acquire_irq(&p->lock);
        worker_start(fresh);
        did = true;
    }
    p->flags &= ~pool_manager_active;
    return did;
}

// Pool lock held on entry and exit, dropped while the function runs. Part, function and colour are
// copied out first: the item's data word is overwritten below, and the item may be freed by its
// own function.
void run_one(work_worker* wk, work_item* w) {
    work_pool_record* p = wk->pool;
    work_queue_part* part = work_item_part(w);
    bool cpu_intensive = part->queue->flags & wq_cpu_intensive;
    work_fn fn = w->func;
    // No item runs twice at once in one pool: a second instance waits behind the first.
    if (work_worker* other = work_busy_find(p, w)) {
        work_move_linked(w, &other->scheduled, nullptr);
        return;
    }
    list_add(&wk->entry, &p->busy_hash[busy_bucket(w)]);
    wk->current_item = w;
    wk->current_part = part;
    u32 colour = work_item_colour(w);
    if (!(w->data & work_pending)) panic_halt("work item %p run without pending", static_cast<void*>(w));
    // The pool's CPU number replaces the part in the data word: for CPU 2 it becomes 0x200 with
    // the pending bit. From here the part is known only from the local copy and current_part.
    __atomic_store_n(&w->data, (p->cpu << 8) | work_pending, __ATOMIC_RELEASE);
    list_del_init(&w->entry);
    // With this item off the list, the new head decides: another high-priority item gets its own
    // worker at once, whatever nr_running says; otherwise the flag goes down and normal counting
    // applies.
    if (p->flags & pool_high_pending) {
        if (!list_empty(&p->worklist) &&
            (work_item_part(list_first_entry(&p->worklist, work_item, entry))->queue->flags & wq_high_priority))
            work_pool_wake_first_idle(p);
        else
            p->flags &= ~pool_high_pending;
    }
    // The worker leaves the count for the length of the function, so a long computation does not
    // hold back the rest. worker_set_flags wakes nobody, so if the count fell from 1 to 0 with
    // work pending, the wake-up is done here.
    if (cpu_intensive) {
        worker_set_flags(wk, worker_cpu_intensive);
        if (__atomic_load_n(&p->nr_running, __ATOMIC_SEQ_CST) == 0 && !list_empty(&p->worklist))
            work_pool_wake_first_idle(p);
    }
    spinlock_release_irq(&p->lock);
    // Pending is cleared before the call, so that the item can be queued again while its function
    // runs. If this pool picks it up meanwhile, work_busy_find sends it behind this worker.
    __atomic_fetch_and(&w->data, ~work_pending, __ATOMIC_SEQ_CST);
    fn(w);
    if (preempt_count() & ~preempt_active) {
        // Reported, then put right: the worker must be able to sleep again.
        log_printf(KERN_ERR "work function %p left the preemption count at %#x (%s, worker %u)\n",
                   reinterpret_cast<void*>(fn), u32(preempt_count()), current_task()->command_name, wk->id);
        dump_call_stack();
        current_thread()->nesting_count = 0;
    }
    // From here on w is only an old address and is not read. current_item must be reset under the
    // lock, or a later search could match it.
    spinlock_acquire_irq(&p->lock);
    if (cpu_intensive) worker_clear_flags(wk, worker_cpu_intensive);
    list_del_init(&wk->entry);
    wk->current_item = nullptr;
    wk->current_part = nullptr;
    work_color_done(part, colour);
}

void run_scheduled(work_worker* wk) {
    while (!list_empty(&wk->scheduled)) run_one(wk, list_first_entry(&wk->scheduled, work_item, entry));
}

int worker_thread(void* arg) {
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
        // Each pass starts again from the work check, since creating a worker drops the lock and
        // the lists may have changed.
        for (;;) {
            if (work_pool_needs_worker(p)) {
                if (!p->nr_idle && manage_workers(wk)) continue;
                if (!list_empty(&wk->scheduled)) panic_halt("worker %u woke with scheduled work", wk->id);
                // From here the worker counts as running, and its sleeps go through the scheduler
                // hooks. Preparing is set again after the loop, before it looks at managing.
                worker_clear_flags(wk, worker_preparing);
                do {
                    work_item* w = list_first_entry(&p->worklist, work_item, entry);
                    if (!(w->data & work_linked)) {
                        run_one(wk, w);
                        // While the function ran unlocked, another worker may have moved a second
                        // instance of the item onto this list.
                        if (!list_empty(&wk->scheduled)) run_scheduled(wk);
                    } else {
                        // A linked item and its followers go to this worker's own list as one
                        // chain, so the same worker runs them in order.
                        work_move_linked(w, &wk->scheduled, nullptr);
                        run_scheduled(wk);
                    }
                } while (pool_keep_working(p));
                worker_set_flags(wk, worker_preparing);
            }
            if ((pool_needs_new_worker(p) || (p->flags & pool_manage)) && manage_workers(wk)) continue;
            break;
        }
        worker_enter_idle(wk);
        // The state is set before the lock is released: a wake-up that comes between the unlock
        // and run_scheduler makes the task runnable again and is not lost.
        __atomic_store_n(&current_task()->run_state, s32(task_state_interruptible), __ATOMIC_SEQ_CST);
        spinlock_release_irq(&p->lock);
        run_scheduler();
    }
}

void pool_init(work_pool_record* p, u32 cpu) {
    spinlock_init(&p->lock, "work_pool.lock");
    list_init(&p->worklist);
    list_init(&p->idle_list);
    for (auto& h : p->busy_hash) list_init(&h);
    p->cpu = cpu;
    p->flags = 0;
    p->nr_workers = p->nr_idle = p->nr_running = 0;
}

}  // namespace

work_pool_record* work_pool_of_cpu(u32 cpu) {
    return cpu == work_cpu_unbound ? &unbound_work_pool : per_cpu_ptr(&cpu_work_pool, int(cpu));
}

// With one item pending and nr_running at 1 the answer is no; when that worker sleeps and the
// count reaches 0, it becomes yes.
bool work_pool_needs_worker(work_pool_record* p) {
    return !list_empty(&p->worklist) &&
           (__atomic_load_n(&p->nr_running, __ATOMIC_SEQ_CST) == 0 || (p->flags & pool_high_pending));
}

void work_pool_wake_first_idle(work_pool_record* p) {
    if (work_worker* wk = first_idle(p)) task_wake(wk->task);
}

// Pool lock held. Finds the place behind the leading high-priority items, which keeps those in
// queueing order: for H1 H2 N1 it returns N1, and the list head when there is no normal item. It
// also raises pool_high_pending, so call it only when such an item is about to be inserted.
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

// Pool lock held. The linked bit means that the next entry belongs to the chain: with A and B
// linked and C not, A, B, C move in order and nextp gets the entry after C. A caller walking the
// list needs nextp, as its saved next item may have moved; at the end of the list it is the head,
// not an item.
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

// Counts the worker from its wake-up, not from when it gets the CPU, which balances the
// subtraction in work_worker_sleeping_hook. A worker with a not-running flag takes part in
// neither.
void work_worker_waking_hook(task_record* t, int) {
    auto* wk = static_cast<work_worker*>(system_thread_own_data(t));
    if (wk && !(wk->flags & worker_not_running)) __atomic_fetch_add(&wk->pool->nr_running, 1, __ATOMIC_SEQ_CST);
}

// Returns the worker to wake instead of waking it. Going from 2 to 1 returns null; going from 1 to
// 0 with work pending returns the first idle worker, if there is one.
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

int work_pools_init() {
    for (int cpu = 0; cpu < max_cpus; cpu++) pool_init(work_pool_of_cpu(u32(cpu)), u32(cpu));
    pool_init(&unbound_work_pool, work_cpu_unbound);
    for (u32 cpu = 0; cpu < pool_count; cpu++) {
        // The unbound pool has no CPU to be online. Pools of offline CPUs are initialised above
        // but get no worker here.
        if (cpu != work_cpu_unbound && !cpu_is_online(int(cpu))) continue;
        work_pool_record* p = work_pool_of_cpu(cpu);
        work_worker* wk = worker_create(p);
        if (!wk) return -enomem;
        spinlock_acquire_irq(&p->lock);
        worker_start(wk);
        spinlock_release_irq(&p->lock);
    }
    return 0;
}

}  // namespace kern
