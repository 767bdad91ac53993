// Waiting for work: one item (a barrier queued right behind it, or at the head of the list of
// the worker running it), every item queued on a queue before the call (by flush colour), a
// queue becoming empty (drain), and taking items back (cancel).
//
// Flush colours form a ring of 15. New items take the queue's work colour; a flush advances
// the work colour and waits until no part has items of the old colour in flight. Flushers
// queue up in colour order; the first one, when woken, completes the others whose colour is
// done and hands the role on (the cascade). When every colour is in use, further flushers wait
// on the overflow list until the cascade frees a colour.
#include "base/hw.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/log/warn.h"
#include "memory/objects/sized_alloc.h"
#include "memory/objects/slab.h"
#include "sched/work/work_internal.h"

namespace kern {

namespace {

struct work_barrier {
    work_item work;
    completion_record done;
};

void barrier_fn(work_item* w) { completion_signal(&container_of(w, work_barrier, work)->done); }

// Pool lock held. With a worker: right after its current item; else right behind the target.
void barrier_insert(work_queue_part* part, work_barrier* b, work_item* target, work_worker* wk) {
    b->work.data = work_data_init | work_pending;
    list_init(&b->work.entry);
    b->work.func = barrier_fn;
    completion_init(&b->done);
    list_node* head;
    u32 linked = 0;
    if (wk) {
        head = wk->scheduled.next;
    } else {
        head = target->entry.next;
        linked = target->data & work_linked;
        __atomic_fetch_or(&target->data, work_linked, __ATOMIC_SEQ_CST);
    }
    __atomic_store_n(&b->work.data, u32(uptr(part)) | (work_no_colour << work_colour_shift) | linked |
                                        work_pending | work_part_pointer,
                     __ATOMIC_RELEASE);
    list_add_tail(&b->work.entry, head);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (work_pool_needs_worker(part->pool)) work_pool_wake_first_idle(part->pool);
}

// Is the item linked on a list of pool p (its data word names a part of p)?
bool linked_in(work_item* w, work_pool_record* p) {
    if (!w->entry.next || list_empty(&w->entry)) return false;
    work_queue_part* part = work_item_part(w);
    return part && part->pool == p;
}

bool flush_prepare(work_queue_record* q, s32 flush_colour, s32 work_colour) {
    bool wait = false;
    if (flush_colour >= 0) {
        if (q->parts_to_flush != 0) __builtin_trap();
        __atomic_store_n(&q->parts_to_flush, 1, __ATOMIC_SEQ_CST);
    }
    for_each_part(q, [&](work_queue_part* part) {
        work_pool_record* p = part->pool;
        spinlock_acquire_irq(&p->lock);
        if (flush_colour >= 0) {
            if (part->flush_colour != -1) __builtin_trap();
            if (part->in_flight[flush_colour]) {
                part->flush_colour = flush_colour;
                __atomic_fetch_add(&q->parts_to_flush, 1, __ATOMIC_SEQ_CST);
                wait = true;
            }
        }
        if (work_colour >= 0) {
            if (s32(work_colour_next(u32(part->work_colour))) != work_colour) __builtin_trap();
            part->work_colour = work_colour;
        }
        spinlock_release_irq(&p->lock);
    });
    if (flush_colour >= 0 && __atomic_sub_fetch(&q->parts_to_flush, 1, __ATOMIC_SEQ_CST) == 0)
        completion_signal(&q->first_flusher->done);
    return wait;
}

}  // namespace

void work_color_done(work_queue_part* part, u32 colour) {
    if (colour == work_no_colour) return;
    part->in_flight[colour]--;
    part->active--;
    if (!list_empty(&part->delayed) && part->active < part->max_active) work_activate_delayed(part);
    if (part->flush_colour != s32(colour) || part->in_flight[colour]) return;
    part->flush_colour = -1;
    work_queue_record* q = part->queue;
    if (__atomic_sub_fetch(&q->parts_to_flush, 1, __ATOMIC_SEQ_CST) == 0) completion_signal(&q->first_flusher->done);
}

int work_flush(work_item* w) {
    work_pool_record* p = work_item_pool(w);
    if (!p) return 0;
    work_barrier b;
    spinlock_acquire_irq(&p->lock);
    if (w->entry.next && !list_empty(&w->entry)) {
        work_queue_part* part = work_item_part(w);
        if (!part || part->pool != p) {  // queued elsewhere meanwhile
            spinlock_release_irq(&p->lock);
            return 0;
        }
        barrier_insert(part, &b, w, nullptr);
    } else {
        work_worker* wk = work_busy_find(p, w);
        if (!wk) {
            spinlock_release_irq(&p->lock);
            return 0;
        }
        barrier_insert(wk->current_part, &b, w, wk);
    }
    spinlock_release_irq(&p->lock);
    completion_wait(&b.done);
    return 1;
}

int work_wait_running_everywhere(work_item* w) {
    int waited = 0;
    for (u32 cpu = 0; cpu < pool_count; cpu++) {
        work_pool_record* p = work_pool_of_cpu(cpu);
        work_barrier b;
        spinlock_acquire_irq(&p->lock);
        work_worker* wk = work_busy_find(p, w);
        if (wk) barrier_insert(wk->current_part, &b, w, wk);
        spinlock_release_irq(&p->lock);
        if (wk) {
            completion_wait(&b.done);
            waited = 1;
        }
    }
    return waited;
}

int work_flush_everywhere(work_item* w) {
    work_pool_record* p = work_item_pool(w);
    work_barrier b;
    bool queued = false;
    if (p) {
        spinlock_acquire_irq(&p->lock);
        if (linked_in(w, p)) {
            barrier_insert(work_item_part(w), &b, w, nullptr);
            queued = true;
        }
        spinlock_release_irq(&p->lock);
    }
    int waited = work_wait_running_everywhere(w);
    if (queued) completion_wait(&b.done);
    return waited || queued;
}

namespace {

// Takes the item back from wherever it waits (its timer, a delayed list or a work list) and
// waits until no instance runs. Repeated while somebody else is queueing it.
int cancel_common(work_item* w, wheel_timer* timer) {
    int result;
    do {
        result = -1;
        if (timer && timer_cancel(timer)) {
            result = 1;  // still in its timer: ours, never queued
        } else if (!(__atomic_fetch_or(&w->data, work_pending, __ATOMIC_SEQ_CST) & work_pending)) {
            result = 0;  // idle: ours now
        } else if (work_pool_record* p = work_item_pool(w)) {
            spinlock_acquire_irq(&p->lock);
            if (linked_in(w, p)) {
                work_queue_part* part = work_item_part(w);
                // On a delayed list: activate it first, so barriers linked behind it reach the
                // work list. Only this item: the others keep waiting for room below max active.
                if (w->data & work_delayed) work_activate(part, w);
                u32 colour = work_item_colour(w);
                list_del_init(&w->entry);
                work_color_done(part, colour);
                result = 1;
            }
            spinlock_release_irq(&p->lock);
        }
        work_wait_running_everywhere(w);
    } while (result < 0);
    if (!(__atomic_load_n(&w->data, __ATOMIC_ACQUIRE) & work_pending)) __builtin_trap();
    __atomic_store_n(&w->data, work_data_init, __ATOMIC_RELEASE);
    return result == 1;
}

// A timer still armed is stopped and the item queued at once on the part it recorded.
void delayed_work_queue_now(delayed_work_item* dw) {
    if (timer_cancel_sync(&dw->timer)) {
        preempt_disable();
        work_enqueue_core(this_cpu_id(), work_item_part(&dw->work)->queue, &dw->work);
        preempt_enable();
    }
}

}  // namespace

int work_cancel_sync(work_item* w) { return cancel_common(w, nullptr); }
int delayed_work_cancel_sync(delayed_work_item* dw) { return cancel_common(&dw->work, &dw->timer); }

int delayed_work_flush(delayed_work_item* dw) {
    delayed_work_queue_now(dw);
    return work_flush(&dw->work);
}

int delayed_work_flush_sync(delayed_work_item* dw) {
    delayed_work_queue_now(dw);
    return work_flush_everywhere(&dw->work);
}

bool work_flush_begin(work_queue_record* q, work_flusher* self) {
    list_init(&self->link);
    self->flush_colour = -1;
    completion_init(&self->done);

    mutex_acquire(&q->flush_mutex);
    s32 next = s32(work_colour_next(u32(q->work_colour)));
    if (next != q->flush_colour) {
        self->flush_colour = q->work_colour;
        q->work_colour = next;
        if (!q->first_flusher) {
            if (q->flush_colour != self->flush_colour) __builtin_trap();
            q->first_flusher = self;
            if (!flush_prepare(q, self->flush_colour, next)) {
                q->flush_colour = next;
                q->first_flusher = nullptr;
                mutex_release(&q->flush_mutex);
                return false;
            }
        } else {
            list_add_tail(&self->link, &q->flusher_queue);
            flush_prepare(q, -1, next);
        }
    } else {
        list_add_tail(&self->link, &q->flusher_overflow);  // every colour is in use
    }
    mutex_release(&q->flush_mutex);
    return true;
}

void work_flush_cascade(work_queue_record* q, work_flusher* self) {
    if (q->first_flusher != self) return;
    mutex_acquire(&q->flush_mutex);
    if (q->first_flusher != self) {
        mutex_release(&q->flush_mutex);
        return;
    }
    q->first_flusher = nullptr;
    for (;;) {
        while (!list_empty(&q->flusher_queue)) {
            auto* f = list_first_entry(&q->flusher_queue, work_flusher, link);
            if (f->flush_colour != q->flush_colour) break;
            list_del_init(&f->link);
            completion_signal(&f->done);
        }
        q->flush_colour = s32(work_colour_next(u32(q->flush_colour)));
        if (!list_empty(&q->flusher_overflow)) {
            for (list_node* n = q->flusher_overflow.next; n != &q->flusher_overflow; n = n->next)
                list_entry(n, work_flusher, link)->flush_colour = q->work_colour;
            q->work_colour = s32(work_colour_next(u32(q->work_colour)));
            while (!list_empty(&q->flusher_overflow)) {
                list_node* n = q->flusher_overflow.next;
                list_del(n);
                list_add_tail(n, &q->flusher_queue);
            }
            flush_prepare(q, -1, q->work_colour);
        }
        if (list_empty(&q->flusher_queue)) {
            if (q->flush_colour != q->work_colour) __builtin_trap();
            break;
        }
        auto* f = list_first_entry(&q->flusher_queue, work_flusher, link);
        if (f->flush_colour != q->flush_colour) __builtin_trap();
        list_del_init(&f->link);
        q->first_flusher = f;
        if (flush_prepare(q, q->flush_colour, -1)) break;  // it continues the cascade when woken
        q->first_flusher = nullptr;
        completion_signal(&f->done);
        // (the woken flusher finds itself no longer first and returns)
    }
    mutex_release(&q->flush_mutex);
}

void work_queue_flush(work_queue_record* q) {
    work_flusher self;
    if (!work_flush_begin(q, &self)) return;
    completion_wait(&self.done);
    work_flush_cascade(q, &self);
}

void work_queue_drain(work_queue_record* q) {
    spinlock_acquire_irq(&work_queues_lock);
    if (q->drainers++ == 0) __atomic_fetch_or(&q->flags, wq_draining, __ATOMIC_SEQ_CST);
    spinlock_release_irq(&work_queues_lock);
    for (u32 rounds = 0;;) {
        work_queue_flush(q);
        bool drained = true;
        for_each_part(q, [&](work_queue_part* part) {
            spinlock_acquire_irq(&part->pool->lock);
            if (part->active || !list_empty(&part->delayed)) drained = false;
            spinlock_release_irq(&part->pool->lock);
        });
        if (drained) break;
        ++rounds;
        if (rounds == 10 || (rounds % 100 == 0 && rounds <= 1000))
            log_printf(KERN_WARNING "work queue %s: still not empty after %u flushes\n", q->name, rounds);
    }
    spinlock_acquire_irq(&work_queues_lock);
    if (--q->drainers == 0) __atomic_fetch_and(&q->flags, ~wq_draining, __ATOMIC_SEQ_CST);
    spinlock_release_irq(&work_queues_lock);
}

void work_queue_destroy(work_queue_record* q) {
    work_queue_drain(q);
    spinlock_acquire_irq(&work_queues_lock);
    list_del(&q->link);
    spinlock_release_irq(&work_queues_lock);
    for_each_part(q, [](work_queue_part* part) {
        for (s32 c : part->in_flight)
            if (c) __builtin_trap();
        if (part->active || !list_empty(&part->delayed)) __builtin_trap();
    });
    if (q->rescuer) work_rescuer_destroy(q->rescuer);
    object_free(q->parts.per_cpu->block);
    object_free(q);
}

}  // namespace kern
