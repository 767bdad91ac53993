// The registry of cache-shrink callbacks and the pressure reclaim puts on them.
#include "base/lib/list.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "memory/cache/shrinker.h"
#include "memory/pages/page_alloc.h"
#include "memory/reclaim/reclaim_trace.h"
#include "sched/waits/rwsem.h"
#include "vfs/objects/text_iterator.h"
#include "x86/entry/traps.h"

namespace kern {

namespace {
// A head that points to itself is the empty list. Links are changed under the write side of
// registry_sem and walked under the read side.
list_node shrink_callback_registry = {&shrink_callback_registry, &shrink_callback_registry};
rw_semaphore_record registry_sem = RW_SEMAPHORE_INIT(registry_sem);

shrink_callback_record* record_of(list_node* l) {
    return reinterpret_cast<shrink_callback_record*>(reinterpret_cast<char*>(l) - offsetof(shrink_callback_record, link));
}
}  // namespace

// The pending count is cleared before the record is linked, because a run may pick it up as soon
// as the semaphore is released.
void shrink_callback_register(shrink_callback_record* s) {
    s->deferred = 0;
    rw_sem_write(&registry_sem);
    list_add_tail(&s->link, &shrink_callback_registry);
    rw_sem_release_write(&registry_sem);
}

// Taking the write side waits for walks in progress, so after the return no walk still uses the
// record. A callback must not call this itself: it runs under the read side and would wait for its
// own walk.
void shrink_callback_unregister(shrink_callback_record* s) {
    rw_sem_write(&registry_sem);
    list_del_init(&s->link);
    rw_sem_release_write(&registry_sem);
}

// Drops the records whose link lies in [start, end). The walk reads and writes links inside the
// range, so that memory must still be mapped when this is called.
void shrink_callbacks_forget_in(uptr start, uptr end) {
    rw_sem_write(&registry_sem);
    for (list_node* l = shrink_callback_registry.next; l != &shrink_callback_registry;) {
        list_node* next = l->next;
        if (uptr(l) >= start && uptr(l) < end) {
            l->prev->next = next;
            next->prev = l->prev;
        }
        l = next;
    }
    rw_sem_release_write(&registry_sem);
}

// Asks each cache for a share of its objects that matches the share of LRU pages scanned, and
// returns how many objects the caches lost. Zero scanned pages count as 32, so there is always
// some pressure.
long cache_shrink_run(shrink_request* request, u32 scanned, u64 lru_pages) {
    if (scanned == 0) scanned = 32;
    if (!rw_sem_try_read(&registry_sem)) {
        voluntary_resched();
        // The registry is being changed. Answering 1 rather than 0 keeps node_balance from taking
        // this for empty caches and marking the zone unreclaimable.
        return 1;
    }
    long freed = 0;
    for (list_node* l = shrink_callback_registry.next; l != &shrink_callback_registry; l = l->next) {
        shrink_callback_record* s = record_of(l);
        long batch = s->batch > 0 ? s->batch : 128;
        shrink_request count = {request->flags, 0};
        // A request to scan nothing only asks for the size. Empty or refusing caches are skipped
        // before their pending work is touched.
        long max = s->shrink(s, &count);
        if (max <= 0) continue;
        // Runs can overlap under the read side; the exchange ensures that only one of them takes
        // over the pending work.
        long carried = __atomic_exchange_n(&s->deferred, 0, __ATOMIC_ACQ_REL);
        // A cache that claims no cost of recreation counts as the cheapest one.
        u32 seeks = s->seeks > 0 ? u32(s->seeks) : 1;
        u64 delta = u64(4u * scanned / seeks);
        // With 1000 pages scanned, seeks 2, 5000 objects and 99999 LRU pages, this is 2000 * 5000
        // / 100000 = 100. That is below a batch of 128, so it is carried over; an equal second run
        // reaches 200, scans one batch and leaves 72. The added 1 avoids dividing by zero.
        delta = delta * u64(max) / (lru_pages + 1);
        long long total = (long long)carried + (long long)delta;
        if (total < 0) {
            log_printf(KERN_ERR "cache shrink: %p gave a negative total %lld\n", reinterpret_cast<void*>(s->shrink), total);
            total = max;
        }
        // Keeps a large backlog from emptying a cache under light pressure: with 1000 objects, a
        // share of 50 and 5000 carried, the total drops to 500. Under heavier pressure the next
        // line limits it to twice the cache.
        if (delta < u64(max) / 4 && total > max / 2) total = max / 2;
        if (total > 2 * (long long)max) total = 2 * (long long)max;
        // Read once, so that the start and end events both work from the same filled record.
        bool traced = __atomic_load_n(&tracepoint_reclaim_shrink_start.enabled, __ATOMIC_RELAXED) ||
                      __atomic_load_n(&tracepoint_reclaim_shrink_end.enabled, __ATOMIC_RELAXED);
        shrink_callback_trace trace = {};
        if (kern_unlikely(traced)) {
            trace.carried = s32(carried);
            trace.alloc_flags = request->flags;
            trace.scanned = scanned;
            trace.lru_pages = lru_pages > 0xffffffffu ? 0xffffffffu : u32(lru_pages);
            trace.objects = u32(max);
            trace.delta = delta;
            trace.total = s32(total);
            tracepoint_fire(tracepoint_reclaim_shrink_start, static_cast<const shrink_callback_record*>(s),
                            static_cast<const shrink_callback_trace*>(&trace));
        }
        long last = 0;
        while (total >= batch) {
            shrink_request probe = {request->flags, 0};
            // The size is asked for again before each batch, since it may have changed during the
            // last one or the rescheduling after it.
            long before = s->shrink(s, &probe);
            shrink_request work = {request->flags, u32(batch)};
            long after = s->shrink(s, &work);
            last = after;
            // The cache can't go on now. This batch is not subtracted, so it stays in the pending
            // work for a later run.
            if (after == -1) break;
            if (after < before) freed += before - after;
            memory_event_add(ev_slabs_scanned, u32(batch));
            total -= batch;
            voluntary_resched();
        }
        // Added rather than stored, because another run may have put back its own remainder in the
        // meantime.
        long pending = total > 0 ? __atomic_add_fetch(&s->deferred, long(total), __ATOMIC_ACQ_REL)
                                 : __atomic_load_n(&s->deferred, __ATOMIC_RELAXED);
        if (kern_unlikely(traced)) {
            trace.new_pending = s32(pending);
            trace.last_result = s32(last);
            trace.total = s32(total);
            tracepoint_fire(tracepoint_reclaim_shrink_end, static_cast<const shrink_callback_record*>(s),
                            static_cast<const shrink_callback_trace*>(&trace));
        }
    }
    rw_sem_release_read(&registry_sem);
    voluntary_resched();
    return freed;
}

// For developers: each callback with what it would give up for an allocation that may do
// anything; asking with nothing to scan frees nothing.
int shrink_callbacks_show(text_iterator* it, void*) {
    // Waits for the semaphore, unlike cache_shrink_run, so the listing is not cut short while a
    // callback is being registered.
    rw_sem_read(&registry_sem);
    for (list_node* l = shrink_callback_registry.next; l != &shrink_callback_registry; l = l->next) {
        shrink_callback_record* s = record_of(l);
        shrink_request count = {~allocation_flags(0), 0};
        long objects = s->shrink(s, &count);
        char name[64];
        u32 at = u32(reinterpret_cast<uptr>(s->shrink));
        // The lookup is a pointer that may be null; without it, or for an unknown address, the raw
        // address is printed instead of a name.
        if (symbol_text_lookup && symbol_text_lookup(at, name, sizeof name))
            text_printf(it, "%s %ld\n", name, objects);
        else
            text_printf(it, "0x%08x %ld\n", at, objects);
    }
    rw_sem_release_read(&registry_sem);
    return 0;
}

}  // namespace kern
