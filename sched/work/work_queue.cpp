// Work queues and queueing: creation and limits, choosing a pool and part, active counts and
// the delayed list, freezing, and the small helpers built on the system queue.
#include "base/hw.h"
#include "core/kernel/system_thread.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "irq_time/time/tick.h"
#include "irq_time/timers/timer_usage.h"
#include "memory/objects/sized_alloc.h"
#include "memory/objects/slab.h"
#include "sched/core/run_queue.h"
#include "sched/work/work_internal.h"
#include "sched/work/work_trace.h"

namespace kern {

// Null until work_queues_init publishes it; system_work_queue_ready tests for that.
work_queue_record* system_work_queue;
u8 work_queues_freezing;
// Guards the queue list, the freezing flag and the saved limits. It is the outer lock: pool locks
// are taken inside it, and because it already turned interrupts off, they are taken there with the
// plain acquire.
spinlock work_queues_lock = SPINLOCK_INIT("work_queues_lock");
list_node work_queues_list = KERN_LIST_HEAD_INIT(work_queues_list);

int work_pools_init();

namespace {

// The worker the running task is, if it is one, and the queue of the item it runs.
work_queue_record* running_worker_queue() {
    task_record* t = current_task();
    if (!t || !(t->task_flags & task_flag_wq_worker)) return nullptr;
    auto* wk = static_cast<work_worker*>(system_thread_own_data(t));
    return wk && wk->current_part ? wk->current_part->queue : nullptr;
}

// Under work_queues_lock, interrupts already off: they stay off until that lock is released.
void part_max_active_apply(work_queue_part* part, s32 value) {
    work_pool_record* p = part->pool;
    spinlock_acquire(&p->lock);
    // A frozen queue stays at 0 whatever value is asked for. The caller has already put the value
    // in saved_max_active, from which work_queues_thaw restores it.
    bool frozen = (part->queue->flags & wq_freezable) && (p->flags & pool_freezing);
    // Raising the limit lets delayed items in at once: with 1 active, 5 delayed and a new limit of
    // 3, the loop below activates two. Lowering it stops nothing already active; new items just
    // wait until the count falls below the limit.
    part->max_active = frozen ? 0 : value;
    while (!list_empty(&part->delayed) && part->active < part->max_active) work_activate_delayed(part);
    // Items let in here need a worker like newly queued ones: the pool's may all be asleep.
    if (work_pool_needs_worker(p)) work_pool_wake_first_idle(p);
    spinlock_release(&p->lock);
}

}  // namespace

// The CPU is ignored for an unbound queue. For a bound one it indexes an array of max_cpus parts,
// so work_cpu_unbound must not be passed.
work_queue_part* work_part_of(work_queue_record* q, u32 cpu) {
    if (q->flags & wq_unbound) return q->parts.single;
    return &q->parts.per_cpu[cpu];
}

work_queue_part* work_item_part(const work_item* w) {
    // One load supplies both the flag and the address, so they belong to the same state of the
    // item. With a part at 0xc0123400, colour 2, pending and part pointer set, the word is
    // 0xc0123425, and masking the low byte gives the part back.
    u32 d = __atomic_load_n(&w->data, __ATOMIC_ACQUIRE);
    return (d & work_part_pointer) ? reinterpret_cast<work_queue_part*>(uptr(d & ~0xffu)) : nullptr;
}

work_pool_record* work_item_pool(const work_item* w) {
    u32 d = __atomic_load_n(&w->data, __ATOMIC_ACQUIRE);
    if (d & work_part_pointer) return reinterpret_cast<work_queue_part*>(uptr(d & ~0xffu))->pool;
    // Without the part bit the upper bits are a CPU number: 0x300 gives the pool of CPU 3, while a
    // fresh item's 0x500 gives 5, which is above work_cpu_unbound and so yields null.
    u32 cpu = d >> 8;
    return cpu <= work_cpu_unbound ? work_pool_of_cpu(cpu) : nullptr;
}

u32 work_item_colour(const work_item* w) { return (w->data >> work_colour_shift) & 0xf; }

s32 work_max_active_clamp(s32 value, u32 flags, const char* name) {
    s32 limit = wq_max_active_limit;
    // An unbound queue serves all CPUs through one part, so its ceiling grows with the CPU count
    // once four per CPU exceeds 512. For a bound queue 600 becomes 512; 0 or a negative value
    // becomes 1.
    if ((flags & wq_unbound) && 4 * max_cpus > limit) limit = 4 * max_cpus;
    if (value < 1 || value > limit) {
        log_printf(KERN_WARNING "work queue %s: max active %d out of range, clamped to 1..%d\n", name, value, limit);
        value = value < 1 ? 1 : limit;
    }
    return value;
}

work_queue_record* work_queue_create(const char* name, u32 flags, s32 max_active) {
    size_t len = strlen(name);
    // Record and name share one allocation, so freeing the record also frees the name. The extra
    // byte holds the terminator.
    auto* q = static_cast<work_queue_record*>(sized_alloc(sizeof(work_queue_record) + len + 1, alloc_kernel | alloc_zero));
    if (!q) return nullptr;
    q->name = reinterpret_cast<char*>(q + 1);
    memcpy(q->name, name, len + 1);
    if (flags & wq_reclaim_safe) flags |= wq_has_rescuer;
    if (flags & wq_unbound) flags |= wq_high_priority;
    // Zero is turned into the default before the clamp, which would otherwise log it and make it
    // 1.
    max_active = work_max_active_clamp(max_active ? max_active : wq_default_max_active, flags, q->name);
    q->flags = flags;
    q->saved_max_active = max_active;
    mutex_init(&q->flush_mutex);
    list_init(&q->flusher_queue);
    list_init(&q->flusher_overflow);
    list_init(&q->link);
    // The data word keeps a part's address in its bits 8..31: parts are 256-aligned, carved
    // from one block (one part per CPU, or the single unbound part).
    u32 nparts = (flags & wq_unbound) ? 1 : max_cpus;
    // The spare 256 bytes leave room to round the start up: a block at 0x1010 puts the first part
    // at 0x1100. The low eight address bits must be zero because the data word keeps colour and
    // flags there.
    void* block = sized_alloc(nparts * sizeof(work_queue_part) + 256, alloc_kernel | alloc_zero);
    if (!block) {
        object_free(q);
        return nullptr;
    }
    q->parts.per_cpu = reinterpret_cast<work_queue_part*>((uptr(block) + 255) & ~uptr(255));
    u32 index = 0;
    for_each_part(q, [&](work_queue_part* part) {
        *part = {};
        part->pool = work_pool_of_cpu((flags & wq_unbound) ? work_cpu_unbound : index);
        part->queue = q;
        part->flush_colour = -1;
        part->max_active = max_active;
        list_init(&part->delayed);
        // Each part keeps the address the allocator returned, since the rounded part address may
        // differ from it and cannot be used to free the block.
        part->block = block;
        index++;
    });
    // The rescuer is made before the queue goes on the global list, so a failure here only has to
    // free the two allocations.
    if (flags & wq_has_rescuer) {
        q->mayday_mask = 0;
        q->rescuer = work_rescuer_create(q);
        if (!q->rescuer) {
            object_free(block);
            object_free(q);
            return nullptr;
        }
    }
    // The freezing test and the list insertion share one hold of the lock. A freeze therefore
    // either finds the queue on the list or has already set the flag seen here; apart, a new queue
    // could slip through and keep running items.
    spinlock_acquire_irq(&work_queues_lock);
    if (work_queues_freezing && (flags & wq_freezable))
        for_each_part(q, [](work_queue_part* part) { part->max_active = 0; });
    list_add(&q->link, &work_queues_list);
    spinlock_release_irq(&work_queues_lock);
    return q;
}

void work_queue_max_active_set(work_queue_record* q, s32 value) {
    value = work_max_active_clamp(value, q->flags, q->name);
    spinlock_acquire_irq(&work_queues_lock);
    // Saved even while the queue is frozen, so that the new limit takes effect at the thaw.
    q->saved_max_active = value;
    for_each_part(q, [&](work_queue_part* part) { part_max_active_apply(part, value); });
    spinlock_release_irq(&work_queues_lock);
}

// Called with the pool lock held. The data word is written before the item is linked, replacing
// the CPU number or earlier part with this part and its current colour; extra carries work_delayed
// for an item that must wait.
void work_insert(work_queue_part* part, work_item* w, list_node* head, u32 extra) {
    __atomic_store_n(&w->data, u32(uptr(part)) | (u32(part->work_colour) << work_colour_shift) | extra |
                                   work_pending | work_part_pointer,
                     __ATOMIC_RELEASE);
    list_add_tail(&w->entry, head);
    // Orders the list insertion before the worker check. Otherwise the check could act on old
    // state and leave the item queued with no worker woken for it.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (work_pool_needs_worker(part->pool)) work_pool_wake_first_idle(part->pool);
}

void work_activate_delayed(work_queue_part* part) {
    // Items join the delayed list at its tail, so taking the first keeps them in queueing order.
    // The list must not be empty; the callers here test that in their loop conditions.
    work_activate(part, list_first_entry(&part->delayed, work_item, entry));
}

// The pool lock must be held, as the worklist and the active count change together. in_flight is
// left alone because the item was counted when it was queued. No worker is woken here, so callers
// see to that themselves.
void work_activate(work_queue_part* part, work_item* w) {
    work_pool_record* p = part->pool;
    tracepoint_fire(tracepoint_work_activated, static_cast<const work_item*>(w));
    list_node* pos = (part->queue->flags & wq_high_priority) ? work_high_priority_position(p) : &p->worklist;
    // Moves the item along with any linked to it, so that a barrier following it is not left
    // behind on the delayed list.
    work_move_linked(w, pos, nullptr);
    __atomic_fetch_and(&w->data, ~work_delayed, __ATOMIC_SEQ_CST);
    part->active++;
}

void work_enqueue_core(int cpu, work_queue_record* q, work_item* w) {
    if (__atomic_load_n(&q->flags, __ATOMIC_ACQUIRE) & wq_draining) {
        // Only chained work from the queue's own items goes on while it drains.
        if (running_worker_queue() != q) {
            KERN_WARN_ONCE_IF_FMT(true, "work queued on %s while it drains\n", q->name);
            // work_enqueue_on_cpu set this bit before the call; left set, it would make every
            // later attempt to queue the item return 0.
            __atomic_fetch_and(&w->data, ~work_pending, __ATOMIC_SEQ_CST);
            return;
        }
    }
    // Kept before cpu is replaced below, so the trace shows the CPU asked for next to the one
    // chosen.
    const u32 requested_cpu = u32(cpu);
    work_pool_record* p;
    if (q->flags & wq_unbound) {
        p = work_pool_of_cpu(work_cpu_unbound);
    } else {
        if (cpu == int(work_cpu_unbound) || cpu < 0) cpu = this_cpu_id();
        p = work_pool_of_cpu(u32(cpu));
        // A non-reentrant queue keeps an item on the pool still running it.
        work_pool_record* last = work_item_pool(w);
        // Queueing on another pool could let two workers run the same item at once. The last
        // pool's lock is dropped before the chosen pool's is taken, so two pool locks are never
        // held together here; should the item finish in between, it still goes to the old pool.
        if ((q->flags & wq_non_reentrant) && last && last != p) {
            u32 f = spinlock_acquire_irqsave(&last->lock);
            work_worker* wk = work_busy_find(last, w);
            bool running_there = wk && wk->current_part && wk->current_part->queue == q;
            spinlock_release_irqrestore(&last->lock, f);
            if (running_there) p = last;
        }
    }
    work_queue_part* part = work_part_of(q, p->cpu);
    u32 f = spinlock_acquire_irqsave(&p->lock);
    tracepoint_fire(tracepoint_work_queued, static_cast<const work_item*>(w), static_cast<const work_queue_record*>(q),
                    requested_cpu, p->cpu);
    // Static items start with null links and work_item_init makes an empty list, so both forms
    // count as unlinked.
    if (w->entry.next && !list_empty(&w->entry)) {
        KERN_WARN_ONCE_IF_FMT(true, "work item %p queued while linked\n", static_cast<void*>(w));
        spinlock_release_irqrestore(&p->lock, f);
        return;
    }
    // Counted under the part's current colour even if the item is about to be delayed, so a flush
    // waits for delayed items too. work_insert stores the same colour in the item, under the same
    // lock.
    part->in_flight[part->work_colour]++;
    // With a limit of 2 and 2 active, the item goes to the delayed list. A frozen part has limit
    // 0, so everything queued on it waits there until the thaw.
    if (part->active < part->max_active) {
        tracepoint_fire(tracepoint_work_activated, static_cast<const work_item*>(w));
        part->active++;
        list_node* pos = (q->flags & wq_high_priority) ? work_high_priority_position(p) : &p->worklist;
        work_insert(part, w, pos, 0);
    } else {
        work_insert(part, w, &part->delayed, work_delayed);
    }
    spinlock_release_irqrestore(&p->lock, f);
}

int work_enqueue_on_cpu(int cpu, work_queue_record* q, work_item* w) {
    // The old value decides who owns the item: of several concurrent callers only the one that
    // finds the bit clear goes on to queue it, and the others return 0.
    if (__atomic_fetch_or(&w->data, work_pending, __ATOMIC_SEQ_CST) & work_pending) return 0;
    work_enqueue_core(cpu, q, w);
    return 1;
}

void delayed_work_init(delayed_work_item* dw, work_fn fn) {
    work_item_init(&dw->work, fn);
    dw->timer.callback = delayed_work_timer_callback;
    // The item's address travels as a u32, which needs addresses to fit in 32 bits.
    dw->timer.data = u32(uptr(&dw->work));
    wheel_timer_init(&dw->timer);
}

void delayed_work_timer_callback(u32 data) {
    auto* w = reinterpret_cast<work_item*>(uptr(data));
    work_queue_part* part = work_item_part(w);
    // Goes straight to the core because the pending bit has been set since the timer was armed;
    // work_enqueue_on_cpu would take the item for already queued. The recorded part supplies the
    // queue, while the CPU is the one the timer fires on, unless a non-reentrant queue finds the
    // item still running on the recorded part's pool.
    work_enqueue_core(this_cpu_id(), part->queue, w);
}

int work_enqueue_delayed_on_cpu(int cpu, work_queue_record* q, delayed_work_item* dw, u32 delay) {
    // Noted only when a timer will really start. The return address is that of this function's
    // caller, which is why each wrapper makes its own note.
    if (delay) timer_usage_start_note(&dw->timer.start_site, &dw->timer.start_pid, dw->timer.start_name,
                                      uptr(__builtin_return_address(0)));
    work_item* w = &dw->work;
    if (!delay) return cpu < 0 ? work_enqueue(q, w) : work_enqueue_on_cpu(cpu, q, w);
    if (__atomic_fetch_or(&w->data, work_pending, __ATOMIC_SEQ_CST) & work_pending) return 0;
    KERN_WARN_ONCE_IF(timer_pending(&dw->timer) || (w->entry.next && !list_empty(&w->entry)));
    // Keeps the task on this CPU, so that here stays correct until the timer is armed.
    preempt_disable();
    int here = this_cpu_id();
    // The part the timer queues on: for a bound queue that of the CPU whose pool ran the item
    // last, else this CPU's.
    work_queue_part* part;
    if (q->flags & wq_unbound) {
        part = q->parts.single;
    } else {
        // Must be read before the store below, which overwrites the record of where the item last
        // ran.
        work_pool_record* last = work_item_pool(w);
        part = work_part_of(q, last && last->cpu < work_cpu_unbound ? last->cpu : u32(here));
    }
    // Stored before the timer is armed, as the callback finds its queue through this word. The
    // colour is none because the item is not counted in any in_flight yet; work_insert sets the
    // real one.
    __atomic_store_n(&w->data, u32(uptr(part)) | (work_no_colour << work_colour_shift) | work_pending | work_part_pointer,
                     __ATOMIC_RELEASE);
    dw->timer.callback = delayed_work_timer_callback;
    dw->timer.data = u32(uptr(w));
    dw->timer.expiry = u32(tick_count_read()) + delay;
    // Armed on an explicit base: an item set up before this CPU's wheel existed names none.
    timer_add_on_cpu(&dw->timer, cpu >= 0 && cpu < max_cpus && cpu_is_online(cpu) ? cpu : here);
    preempt_enable();
    return 1;
}

int work_enqueue_delayed(work_queue_record* q, delayed_work_item* dw, u32 delay) {
    if (delay) timer_usage_start_note(&dw->timer.start_site, &dw->timer.start_pid, dw->timer.start_name,
                                      uptr(__builtin_return_address(0)));
    return work_enqueue_delayed_on_cpu(-1, q, dw, delay);
}

int work_enqueue(work_queue_record* q, work_item* w) {
    // Without this the task could move after reading its CPU number and queue the item on a CPU it
    // has left.
    preempt_disable();
    int r = work_enqueue_on_cpu(this_cpu_id(), q, w);
    preempt_enable();
    return r;
}

int system_work_enqueue(work_item* w) { return work_enqueue(system_work_queue, w); }
int system_work_enqueue_on_cpu(int cpu, work_item* w) { return work_enqueue_on_cpu(cpu, system_work_queue, w); }
int system_work_enqueue_delayed(delayed_work_item* dw, u32 delay) {
    if (delay) timer_usage_start_note(&dw->timer.start_site, &dw->timer.start_pid, dw->timer.start_name,
                                      uptr(__builtin_return_address(0)));
    return work_enqueue_delayed(system_work_queue, dw, delay);
}
int system_work_enqueue_delayed_on_cpu(int cpu, delayed_work_item* dw, u32 delay) {
    if (delay) timer_usage_start_note(&dw->timer.start_site, &dw->timer.start_pid, dw->timer.start_name,
                                      uptr(__builtin_return_address(0)));
    return work_enqueue_delayed_on_cpu(cpu, system_work_queue, dw, delay);
}
void system_work_queue_flush() { work_queue_flush(system_work_queue); }
int system_work_queue_ready() { return __atomic_load_n(&system_work_queue, __ATOMIC_ACQUIRE) != nullptr; }

u32 work_busy_state(work_item* w) {
    // An item never queued names no pool and reports 0. Only the pool named in the data word is
    // searched, and the pending bit is read before its lock is taken, so the two bits are not a
    // single snapshot; 3 means queued again while still running.
    work_pool_record* p = work_item_pool(w);
    if (!p) return 0;
    u32 r = (__atomic_load_n(&w->data, __ATOMIC_ACQUIRE) & work_pending) ? 1 : 0;
    u32 f = spinlock_acquire_irqsave(&p->lock);
    if (work_busy_find(p, w)) r |= 2;
    spinlock_release_irqrestore(&p->lock, f);
    return r;
}

namespace {
struct run_on_cpu_item {
    work_item work;
    long (*fn)(void*);
    void* arg;
    long result;
};
void run_on_cpu_fn(work_item* w) {
    auto* r = container_of(w, run_on_cpu_item, work);
    r->result = r->fn(r->arg);
}
}  // namespace

long work_run_on_cpu_sync(int cpu, long (*fn)(void*), void* arg) {
    run_on_cpu_item r;
    work_item_init(&r.work, run_on_cpu_fn);
    r.fn = fn;
    r.arg = arg;
    r.result = 0;
    system_work_enqueue_on_cpu(cpu, &r.work);
    // The item lives on this stack and the worker writes the result into it, so the function must
    // not return before the flush is done.
    work_flush(&r.work);
    return r.result;
}

int work_run_on_each_cpu(work_fn fn) {
    auto* items = static_cast<work_item*>(sized_alloc(max_cpus * sizeof(work_item), alloc_kernel));
    if (!items) return -enomem;
    // Held across both loops so that the CPUs flushed are the ones that were queued on.
    cpus_hold_online();
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        work_item_init(&items[cpu], fn);
        if (cpu_is_online(cpu)) system_work_enqueue_on_cpu(cpu, &items[cpu]);
    }
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (cpu_is_online(cpu)) work_flush(&items[cpu]);
    cpus_release_online();
    // Only after each flush, since the workers use the items inside this array.
    object_free(items);
    return 0;
}

int work_run_in_process_context(work_fn fn, work_item* w) {
    // Outside interrupts fn runs at once and w is passed as it is. Otherwise w is initialised
    // afresh, which wipes its data word and links, so it must not be queued already.
    if (!in_interrupt()) {
        fn(w);
        return 0;
    }
    work_item_init(w, fn);
    system_work_enqueue(w);
    return 1;
}

void work_queues_freeze() {
    spinlock_acquire_irq(&work_queues_lock);
    // Freezing does not nest: a second freeze without a thaw between stops the kernel.
    if (work_queues_freezing) __builtin_trap();
    work_queues_freezing = 1;
    for (u32 cpu = 0; cpu < pool_count; cpu++) {
        work_pool_record* p = work_pool_of_cpu(cpu);
        spinlock_acquire(&p->lock);
        p->flags |= pool_freezing;
        spinlock_release(&p->lock);
    }
    list_node* head = &work_queues_list;
    for (list_node* n = head->next; n != head; n = n->next) {
        auto* q = list_entry(n, work_queue_record, link);
        if (!(q->flags & wq_freezable)) continue;
        for_each_part(q, [](work_queue_part* part) {
            spinlock_acquire(&part->pool->lock);
            // Items already active run on; later ones collect on the delayed list.
            // saved_max_active is left untouched for the thaw.
            part->max_active = 0;
            spinlock_release(&part->pool->lock);
        });
    }
    spinlock_release_irq(&work_queues_lock);
}

int work_queues_freeze_busy() {
    int busy = 0;
    spinlock_acquire_irq(&work_queues_lock);
    list_node* head = &work_queues_list;
    for (list_node* n = head->next; n != head && !busy; n = n->next) {
        auto* q = list_entry(n, work_queue_record, link);
        if (!(q->flags & wq_freezable)) continue;
        for_each_part(q, [&](work_queue_part* part) {
            spinlock_acquire(&part->pool->lock);
            // Only active items count. Delayed ones do not, since they cannot start while the
            // limit is 0.
            if (part->active > 0) busy = 1;
            spinlock_release(&part->pool->lock);
        });
    }
    spinlock_release_irq(&work_queues_lock);
    return busy;
}

void work_queues_thaw() {
    spinlock_acquire_irq(&work_queues_lock);
    if (!work_queues_freezing) {
        spinlock_release_irq(&work_queues_lock);
        return;
    }
    for (u32 cpu = 0; cpu < pool_count; cpu++) {
        work_pool_record* p = work_pool_of_cpu(cpu);
        spinlock_acquire(&p->lock);
        p->flags &= ~pool_freezing;
        list_node* head = &work_queues_list;
        for (list_node* n = head->next; n != head; n = n->next) {
            auto* q = list_entry(n, work_queue_record, link);
            if (!(q->flags & wq_freezable)) continue;
            // The outer loop goes by pool, so each part is handled once, under its own pool's
            // lock: a bound queue's parts on passes 0 to 3, an unbound queue's single part on pass
            // 4.
            work_queue_part* part = (q->flags & wq_unbound) ? (cpu == work_cpu_unbound ? q->parts.single : nullptr)
                                                             : (cpu == work_cpu_unbound ? nullptr : work_part_of(q, cpu));
            if (!part) continue;
            part->max_active = q->saved_max_active;
            while (!list_empty(&part->delayed) && part->active < part->max_active) work_activate_delayed(part);
        }
        // Activating delayed items only moves them to the worklist, so a worker is woken here to
        // start on them.
        work_pool_wake_first_idle(p);
        spinlock_release(&p->lock);
    }
    work_queues_freezing = 0;
    spinlock_release_irq(&work_queues_lock);
}

int work_queues_init() {
    int r = work_pools_init();
    if (r < 0) return r;
    // A queue made by a start-up routine came before the other CPUs' per-CPU areas: its parts
    // all point at the template's pool, CPU 0's. Items queued on another CPU would then sit on
    // that CPU's list while CPU 0's workers are woken for them.
    spinlock_acquire_irq(&work_queues_lock);
    list_for_each_entry(q, &work_queues_list, work_queue_record, link) {
        u32 cpu = 0;
        for_each_part(q, [&](work_queue_part* part) {
            // The counter advances only for bound queues, whose parts are visited in CPU order.
            part->pool = work_pool_of_cpu((q->flags & wq_unbound) ? work_cpu_unbound : cpu++);
        });
    }
    spinlock_release_irq(&work_queues_lock);
    work_queue_record* q = work_queue_create("events", 0, 0);
    if (!q) return -enomem;
    // Published last, with release order, so that a reader who sees the pointer through
    // system_work_queue_ready also sees a fully built queue.
    __atomic_store_n(&system_work_queue, q, __ATOMIC_RELEASE);
    return 0;
}

}  // namespace kern
