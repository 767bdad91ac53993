// The mapped ring: creation and release, mapping and faults of the control and data pages,
// lock-free output of records from nested writers on the ring's CPU, and readers' wake-ups.
#include "trace/perf/pmc_ring.h"

#include "base/preempt.h"
#include "base/sched_api.h"
#include "sched/core/run_queue.h"
#include "core/identity/capability.h"
#include "core/process/resource_limit.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/space/address_space.h"
#include "memory/space/fault.h"
#include "sched/rcu/rcu.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/poll.h"

namespace kern {

// Pages locked by rings beyond each mapping's allowance, for the memory-lock limit.
long pmc_ring_locked_pages;

namespace {

constexpr int capability_ipc_lock = 14;

void ring_free(pmc_ring* r) {
    if (r->control) pages_free_by_address(r->control, 0);
    for (int i = 0; i < r->page_count; i++)
        if (r->pages[i]) pages_free_by_address(r->pages[i], 0);
    object_free(r);
}

void ring_free_rcu(rcu_callback_head* head) { ring_free(container_of(head, pmc_ring, rcu)); }

pmc_event* region_event(region_record* r) { return static_cast<pmc_event*>(r->file->private_data); }

void ring_region_open(region_record* r) { __atomic_add_fetch(&region_event(r)->mapping_count, 1, __ATOMIC_RELAXED); }

void ring_unmap(region_record* r) {
    pmc_event* e = region_event(r);
    mutex_acquire(&e->mapping_mutex);
    if (--e->mapping_count) {
        mutex_release(&e->mapping_mutex);
        return;
    }
    auto* ring = static_cast<pmc_ring*>(e->ring);
    if (r->owner) r->owner->locked_pages -= u32(e->locked_pages);
    __atomic_sub_fetch(&pmc_ring_locked_pages, e->locked_pages, __ATOMIC_RELAXED);
    e->locked_pages = 0;
    e->ring = nullptr;
    if (ring) ring_detach(e, ring);
    mutex_release(&e->mapping_mutex);
    if (ring) ring_put(ring);
}

u32 ring_fault(region_record* r, fault_request* req) {
    pmc_event* e = region_event(r);
    if ((req->flags & fault_flag_mkwrite) && req->page_offset != 0) return fault_bus_error;
    rcu_reader_enter();
    auto* ring = static_cast<pmc_ring*>(__atomic_load_n(&e->ring, __ATOMIC_ACQUIRE));
    u32 rc = 0;
    if (!ring || ((req->flags & fault_flag_write) && req->page_offset != 0) ||
        req->page_offset > u32(ring->page_count)) {
        rc = fault_bus_error;
    } else {
        void* address = req->page_offset ? ring->pages[req->page_offset - 1] : static_cast<void*>(ring->control);
        page_record* page = virt_to_page(address);
        page_ref_get(page);
        req->page = page;
    }
    rcu_reader_exit();
    return rc;
}

u32 ring_page_writable(region_record* r, fault_request* req) {
    req->flags |= fault_flag_mkwrite;
    return ring_fault(r, req) & fault_bus_error;
}

const region_operation_table ring_region_ops = {
    .open = ring_region_open,
    .close = ring_unmap,
    .fault = ring_fault,
    .page_becomes_writable = ring_page_writable,
};

// Leaving a write: only the outermost writer publishes the head, and publishes again when a
// nested writer moved it after the load.
void output_leave(pmc_output_handle* h, bool wake_check) {
    pmc_ring* r = h->ring;
    for (;;) {
        u32 head = __atomic_load_n(&r->head, __ATOMIC_RELAXED);
        if (--r->nesting) break;
        __atomic_store_n(&r->control->data_head, u64(head), __ATOMIC_RELEASE);
        if (__atomic_load_n(&r->head, __ATOMIC_RELAXED) == head) break;
        r->nesting++;
    }
    if (wake_check && __atomic_load_n(&r->wakeup, __ATOMIC_RELAXED) != h->wakeup) {
        __atomic_store_n(&r->pending, poll_in | poll_read_normal, __ATOMIC_RELEASE);
        h->event->wakeup_pending = 1;
        event_deferred_queue(h->event);
    }
    preempt_enable();
}

}  // namespace

pmc_ring* event_ring_alloc(int n, u32 wakeup_mark, int, u32 flags) {
    auto* r = static_cast<pmc_ring*>(sized_alloc(sizeof(pmc_ring) + u32(n) * sizeof(u8*), alloc_kernel | alloc_zero));
    if (!r) return nullptr;
    r->control = static_cast<pmc_control_page*>(page_get_zeroed(alloc_kernel));
    bool ok = r->control;
    for (int i = 0; ok && i < n; i++) {
        r->pages[i] = static_cast<u8*>(page_get_zeroed(alloc_kernel));
        ok = r->pages[i];
        if (ok) r->page_count = i + 1;  // what ring_free must give back
    }
    if (!ok) {
        ring_free(r);
        return nullptr;
    }
    r->page_count = n;
    u32 size = u32(n) * ring_page;
    r->wakeup_mark = wakeup_mark ? (wakeup_mark < size ? wakeup_mark : size) : size / 2;
    r->writable = (flags & ring_flag_writable) ? 1 : 0;
    r->refs = 1;
    list_init(&r->event_list);
    spinlock_init(&r->event_lock, "pmc_ring");
    return r;
}

pmc_ring* ring_get(pmc_event* e) {
    rcu_reader_enter();
    auto* r = static_cast<pmc_ring*>(__atomic_load_n(&e->ring, __ATOMIC_ACQUIRE));
    if (r && !__atomic_load_n(&r->refs, __ATOMIC_RELAXED)) r = nullptr;
    if (r) __atomic_add_fetch(&r->refs, 1, __ATOMIC_ACQ_REL);
    rcu_reader_exit();
    return r;
}

void ring_put(pmc_ring* r) {
    if (__atomic_sub_fetch(&r->refs, 1, __ATOMIC_ACQ_REL)) return;
    u32 f = spinlock_acquire_irqsave(&r->event_lock);
    while (!list_empty(&r->event_list)) {
        pmc_event* e = container_of(r->event_list.next, pmc_event, ring_link);
        list_del_init(&e->ring_link);
        wait_queue_wake(&e->wait, task_interruptible, 1, nullptr);
    }
    spinlock_release_irqrestore(&r->event_lock, f);
    rcu_defer_call(&r->rcu, ring_free_rcu);
}

void ring_attach(pmc_event* e, pmc_ring* r) {
    u32 f = spinlock_acquire_irqsave(&r->event_lock);
    if (list_empty(&e->ring_link)) list_add_tail(&e->ring_link, &r->event_list);
    spinlock_release_irqrestore(&r->event_lock, f);
}

void ring_detach(pmc_event* e, pmc_ring* r) {
    u32 f = spinlock_acquire_irqsave(&r->event_lock);
    list_del_init(&e->ring_link);
    spinlock_release_irqrestore(&r->event_lock, f);
    wait_queue_wake(&e->wait, task_interruptible, 1, nullptr);
}

int event_output_begin(pmc_output_handle* h, pmc_event* e, u32 size) {
    rcu_reader_enter();
    if (e->parent) e = e->parent;  // an inherited copy writes into its parent's ring
    auto* r = static_cast<pmc_ring*>(__atomic_load_n(&e->ring, __ATOMIC_ACQUIRE));
    if (!r || !r->page_count) {
        rcu_reader_exit();
        return -28;
    }
    h->ring = r;
    h->event = e;
    u32 lost_size = 0;
    if (__atomic_load_n(&r->lost, __ATOMIC_RELAXED)) lost_size = 24 + event_identity_bytes(e);
    u32 data_size = ring_data_size(r);
    preempt_disable();
    r->nesting++;
    h->wakeup = __atomic_load_n(&r->wakeup, __ATOMIC_RELAXED);
    u32 total = size + lost_size, old, head;
    do {
        old = __atomic_load_n(&r->head, __ATOMIC_RELAXED);
        head = old + total;
        // Head and tail are byte counts: the unread span after this record must fit the data
        // area (a record larger than the area never fits, whatever the mapping).
        bool full = total > data_size;
        if (r->writable) {
            u32 tail = u32(__atomic_load_n(&r->control->data_tail, __ATOMIC_ACQUIRE));
            full = full || head - tail > data_size;
        }
        if (full) {
            __atomic_add_fetch(&r->lost, 1, __ATOMIC_RELAXED);
            output_leave(h, false);
            rcu_reader_exit();
            return -28;
        }
    } while (!__atomic_compare_exchange_n(&r->head, &old, head, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    if (head - __atomic_load_n(&r->wakeup, __ATOMIC_RELAXED) > r->wakeup_mark)
        __atomic_add_fetch(&r->wakeup, r->wakeup_mark, __ATOMIC_RELAXED);
    u32 offset = old & (data_size - 1);
    h->page = (offset / ring_page) & u32(r->page_count - 1);
    h->address = r->pages[h->page] + offset % ring_page;
    h->left = ring_page - offset % ring_page;
    if (lost_size) {
        pmc_record_header header{record_lost, 0, u16(lost_size)};
        u64 fields[2] = {e->id, __atomic_exchange_n(&r->lost, 0, __ATOMIC_RELAXED)};
        ring_copy(h, &header, sizeof(header));
        ring_copy(h, fields, sizeof(fields));
        event_identity_write(h, e);
    }
    return 0;
}

void ring_copy(pmc_output_handle* h, const void* source, u32 length) {
    auto* from = static_cast<const u8*>(source);
    while (length) {
        u32 chunk = length < h->left ? length : h->left;
        for (u32 i = 0; i < chunk; i++) h->address[i] = from[i];
        from += chunk;
        length -= chunk;
        h->address += chunk;
        h->left -= chunk;
        if (!h->left) {
            h->page = (h->page + 1) & u32(h->ring->page_count - 1);
            h->address = h->ring->pages[h->page];
            h->left = ring_page;
        }
    }
}

void event_output_end(pmc_output_handle* h) {
    output_leave(h, true);
    rcu_reader_exit();
}

void event_user_page_update(pmc_event* e) {
    rcu_reader_enter();
    auto* r = static_cast<pmc_ring*>(__atomic_load_n(&e->ring, __ATOMIC_ACQUIRE));
    if (r) {
        u64 now = pmc_clock() + e->shadow_time;
        u64 enabled = now - e->enabled_stamp, running = now - e->running_stamp;
        preempt_disable();
        pmc_control_page* p = r->control;
        __atomic_add_fetch(&p->sequence, 1, __ATOMIC_RELEASE);
        u32 index = 0;
        if (!(e->hw.state & hw_stopped) && e->state == pmc_state_active && e->unit->event_index)
            index = u32(e->unit->event_index(e));
        p->counter_index = index;
        s64 offset = s64(e->count + e->child_count);
        if (index) offset -= s64(e->hw.previous_raw);
        p->count_offset = offset;
        p->time_enabled = enabled + e->child_time_enabled;
        p->time_running = running + e->child_time_running;
        pmc_arch_page_fill(e, p, now);
        __atomic_add_fetch(&p->sequence, 1, __ATOMIC_RELEASE);
        preempt_enable();
    }
    rcu_reader_exit();
}

void ring_readers_wake(pmc_event* e) {
    rcu_reader_enter();
    auto* r = static_cast<pmc_ring*>(__atomic_load_n(&e->ring, __ATOMIC_ACQUIRE));
    if (r) {
        u32 f = spinlock_acquire_irqsave(&r->event_lock);
        list_for_each(n, &r->event_list) wait_queue_wake(&container_of(n, pmc_event, ring_link)->wait, task_interruptible, 1, nullptr);
        spinlock_release_irqrestore(&r->event_lock, f);
    } else {
        wait_queue_wake(&e->wait, task_interruptible, 1, nullptr);
    }
    rcu_reader_exit();
}

u32 event_file_poll_mask(pmc_event* e) {
    mutex_acquire(&e->mapping_mutex);
    auto* r = static_cast<pmc_ring*>(e->ring);
    u32 mask = r ? __atomic_exchange_n(&r->pending, 0, __ATOMIC_ACQ_REL) : poll_hangup;
    mutex_release(&e->mapping_mutex);
    return mask;
}

int event_file_mmap(open_file* file, region_record* region) {
    auto* e = static_cast<pmc_event*>(file->private_data);
    if ((e->cpu == -1 && (e->attr.flags & pmc_to_children)) || !(region->flags & rf_shared)) return -22;
    uptr bytes = region->end - region->start;
    u32 pages = u32(bytes / ring_page);
    if (!pages || bytes % ring_page || region->page_offset) return -22;
    u32 n = pages - 1;
    if (n & (n - 1)) return -22;
    mutex_acquire(&e->mapping_mutex);
    int rc = 0;
    if (auto* ring = static_cast<pmc_ring*>(e->ring)) {
        // A second mapping shares the ring; it still gets the region operations below.
        if (u32(ring->page_count) != n) rc = -22;
        else e->mapping_count++;
    } else {
        long extra = long(n) + 1;
        long allowance = long(event_lock_allowance_kb / 4) * long(__builtin_popcount(cpu_online_word));
        long locked = __atomic_load_n(&pmc_ring_locked_pages, __ATOMIC_RELAXED) + extra;
        long excess = locked > allowance ? locked - allowance : 0;
        if (excess > extra) excess = extra;
        address_space_record* space = region->owner;
        long limit = long(resource_limit_current(limit_memlock) / ring_page);
        long pinned = space ? long(space->locked_pages) : 0;
        if (excess && pinned + excess > limit && event_paranoia >= 0 && !capability_check(capability_ipc_lock)) {
            rc = -1;
        } else {
            u32 mark = (e->attr.flags & pmc_wake_by_bytes) ? e->attr.wakeup_count_or_bytes : 0;
            pmc_ring* ring = event_ring_alloc(int(n), mark, e->cpu, (region->flags & rf_write) ? ring_flag_writable : 0);
            if (!ring) {
                rc = -12;
            } else {
                __atomic_store_n(&e->ring, static_cast<void*>(ring), __ATOMIC_RELEASE);
                ring_attach(e, ring);
                __atomic_add_fetch(&pmc_ring_locked_pages, excess, __ATOMIC_RELAXED);
                e->locked_pages = excess;
                if (space) space->locked_pages += u32(excess);
                event_user_page_update(e);
                e->mapping_count++;
            }
        }
    }
    mutex_release(&e->mapping_mutex);
    if (rc) return rc;
    region->flags |= rf_reserved | rf_dont_expand;
    region->ops = &ring_region_ops;
    return 0;
}

}  // namespace kern
