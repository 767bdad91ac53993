// Asynchronous-I/O contexts: setup with the completion ring, lookup, destroy, kill and the
// teardown with the address space.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/address_space.h"
#include "memory/space/fault.h"
#include "memory/space/mmap.h"
#include "sched/rcu/rcu.h"
#include "vfs/block/async_io.h"
#include "vfs/block/async_io_internal.h"
#include "x86/paging/fixmap.h"

namespace kern {

// Creates, finds and tears down asynchronous I/O contexts, each with a ring of completion events
// in pinned pages that the program and the kernel both read and write. Setup maps the ring,
// charges its events to a system-wide total and links the context into one list, which lookup and
// the exit of an address space walk. The list holds one user of a context and a successful lookup
// adds another; the last put releases the ring, the space and the charge. Destroy and exit unlink
// the context first, then kill it, which waits for its requests, and drop the list's user last.
// The ring helpers give the request code its access to head, tail and event slots.
u32 async_io_max_events = 0x10000;
u32 async_io_events_total;

namespace {

spinlock total_lock = SPINLOCK_INIT("async_io_total");
// Every live context, of every space: lookups and the teardown walk it under its lock (few
// contexts exist, and a lookup never sleeps).
spinlock contexts_lock = SPINLOCK_INIT("async_io_contexts");
list_node contexts = {&contexts, &contexts};
// Changed under contexts_lock together with the list, so the exit path can skip the walk when it
// is zero.
u32 context_count;

// The ring is private anonymous memory of the caller, never copied into a child: a fork
// would leave the parent writing its head into a copy while completions land in the
// pinned original.
int ring_map_default(u32 pages, page_record** out, uptr* address) {
    address_space_record* space = current_address_space();
    if (!space)
        return -enomem;
    u32 bytes = pages * page_size;
    rw_sem_write(&space->region_sem);
    long a = region_map_core(space, nullptr, 0, bytes, rf_read | rf_write, map_private | map_anonymous, 0);
    // An error comes back as an address in the last 4095 bytes: -12 reads as 0xfffffff4 and counts
    // as failed. The no-copy flag is set before region_sem is released, so no other holder of it
    // finds the region without the flag.
    bool failed = uptr(a) >= uptr(-4095);
    if (!failed)
        if (region_record* r = region_find(space, uptr(a)))
            r->flags |= rf_dont_copy;
    rw_sem_release_write(&space->region_sem);
    if (failed)
        return -enomem;
    long got = user_pages_pin_current(uptr(a), long(pages), true, out);
    // A short pin counts as failure: with 3 of 8 pages pinned, those 3 references are dropped and
    // the region is unmapped. A negative result skips the loop and only unmaps.
    if (got != long(pages)) {
        for (long i = 0; i < got; ++i)
            page_ref_drop(out[i]);
        region_unmap_locked(uptr(a), bytes);
        return -enomem;
    }
    *address = uptr(a);
    return 0;
}

void ring_unmap_default(uptr address, u32 bytes) { region_unmap_locked(address, bytes); }

void ring_free(async_io_context* c) {
    for (u32 i = 0; i < c->ring_page_count; ++i)
        page_ref_drop(c->ring_pages[i]);
    c->ring_page_count = 0;
    if (c->ring_address) {
        // The unmap call is given no space, so the last put of a context with a mapped ring must
        // run in that context's own space. Exit clears ring_address beforehand and skips this
        // branch.
        KERN_ASSERT(current_address_space() == c->space);
        async_ring_unmap(c->ring_address, c->ring_bytes);
        c->ring_address = 0;
    }
    if (c->ring_pages != c->inline_pages)
        object_free(c->ring_pages);
    c->ring_pages = nullptr;
}

void context_free(rcu_callback_head* head) { object_free(container_of(head, async_io_context, free_head)); }

// The record itself outlives the last user by a grace period: a completion, which holds no
// reference, stays inside a read section for as long as it uses the context, and a destroyer
// may find the context idle as soon as the completion drops the context lock.
void context_release(async_io_context* c) {
    // The worker uses the context and adopts its space, so it must have stopped before either is
    // given up.
    if (c->retry_used)
        delayed_work_cancel_sync(&c->retry_work);
    ring_free(c);
    address_space_drop(c->space);
    u32 irq = spinlock_acquire_irqsave(&total_lock);
    async_io_events_total -= c->max_requests;
    spinlock_release_irqrestore(&total_lock, irq);
    rcu_defer_call(&c->free_head, context_free);
}

int ring_setup(async_io_context* c, u32 nr) {
    u32 pages = async_ring_pages_for(nr);
    c->ring_pages = c->inline_pages;
    // The inline array covers 8 pages, which is enough for up to 1021 events; 1022 events need 9
    // pages and an allocated array.
    if (pages > async_ring_inline_pages) {
        c->ring_pages = static_cast<page_record**>(sized_alloc(pages * sizeof(page_record*), alloc_kernel | alloc_zero));
        if (!c->ring_pages)
            return -enomem;
    }
    uptr address = 0;
    if (async_ring_map(pages, c->ring_pages, &address)) {
        if (c->ring_pages != c->inline_pages)
            object_free(c->ring_pages);
        c->ring_pages = nullptr;
        return -enomem;
    }
    c->ring_page_count = pages;
    c->ring_address = address;
    c->ring_bytes = pages * page_size;
    // The ring uses its pages to the end, so it may hold more than was asked: 125 events give one
    // page and 127 slots, 126 events give two pages and 255 slots.
    c->slots = async_ring_slots_for(pages);
    c->id = u32(address);
    async_ring_header h = {c->id, c->slots, 0, 0, async_ring_magic, 1, 0, async_ring_header_bytes};
    void* a = temp_map_atomic(c->ring_pages[0]);
    memcpy(a, &h, sizeof h);
    temp_map_atomic_release(a);
    return 0;
}

}  // namespace

async_ring_map_fn async_ring_map = ring_map_default;
async_ring_unmap_fn async_ring_unmap = ring_unmap_default;

u32 async_ring_word_read(async_io_context* c, u32 offset) {
    void* a = temp_map_atomic(c->ring_pages[0]);
    u32 v = __atomic_load_n(reinterpret_cast<u32*>(static_cast<char*>(a) + offset), __ATOMIC_ACQUIRE);
    temp_map_atomic_release(a);
    return v;
}

void async_ring_word_write(async_io_context* c, u32 offset, u32 value) {
    void* a = temp_map_atomic(c->ring_pages[0]);
    __atomic_store_n(reinterpret_cast<u32*>(static_cast<char*>(a) + offset), value, __ATOMIC_RELEASE);
    temp_map_atomic_release(a);
}

// Slots follow the 32-byte header, and header and events have the same size, so an event never
// straddles two pages. Slot 126 lies at byte 4064 of the first page, slot 127 at byte 0 of the
// second. The caller must pass a slot below c->slots.
void async_ring_slot_access(async_io_context* c, u32 slot, async_io_event* event, bool write) {
    u32 offset = async_ring_header_bytes + slot * u32(sizeof(async_io_event));
    void* a = temp_map_atomic(c->ring_pages[offset / page_size]);
    char* p = static_cast<char*>(a) + offset % page_size;
    if (write)
        memcpy(p, event, sizeof *event);
    else
        memcpy(event, p, sizeof *event);
    temp_map_atomic_release(a);
}

// The head a program left in the ring, when it names a slot; else the kernel's own.
u32 async_ring_head(async_io_context* c) {
    u32 h = async_ring_word_read(c, 8);
    // The bound keeps a program's value from indexing past the ring: with 127 slots, 126 is
    // accepted while 127 leaves c->head as it was.
    if (h < c->slots)
        c->head = h;
    return c->head;
}

long async_io_setup_call(u32 nr, u32* user_id) {
    u32 word;
    if (user_read_4(user_id, &word))
        return -efault;
    // The program must have zeroed the word that receives the id; a nonzero word is refused before
    // anything is allocated.
    if (word || nr == 0 || nr > async_setup_max_events)
        return -einval;
    if (nr > async_io_max_events)
        return -eagain;
    address_space_record* space = current_address_space();
    if (!space)
        return -einval;
    auto* c = static_cast<async_io_context*>(sized_alloc(sizeof(async_io_context), alloc_kernel | alloc_zero));
    if (!c)
        return -enomem;
    // One user belongs to the list of contexts and one to this call, so a destroy from another
    // thread can't free the context before setup has finished with it.
    c->users = 2;
    c->space = space;
    // Keeps the space record in memory for the context's lifetime; context_release drops it, as
    // does the failure path below.
    __atomic_fetch_add(&space->structural_count, 1, __ATOMIC_RELAXED);
    wait_head_init(&c->wait);
    spinlock_init(&c->lock, "async_io_context");
    spinlock_init(&c->ring_lock, "async_io_ring");
    list_init(&c->active_list);
    list_init(&c->run_list);
    list_init(&c->link);
    delayed_work_init(&c->retry_work, async_io_retry_work);
    c->max_requests = nr;
    if (int err = ring_setup(c, nr)) {
        address_space_drop(space);
        object_free(c);
        return err;
    }
    u32 irq = spinlock_acquire_irqsave(&total_lock);
    u32 sum;
    // The total is checked and raised under one hold of the lock, so two setups can't both take
    // the last room. With a limit of 65536 and 65000 in use, a request for 600 is refused.
    bool refused = __builtin_add_overflow(async_io_events_total, nr, &sum) || sum > async_io_max_events;
    if (!refused)
        async_io_events_total = sum;
    spinlock_release_irqrestore(&total_lock, irq);
    if (refused) {
        // Nothing was added to the total, so the release must subtract nothing.
        c->max_requests = 0;
        context_release(c);
        return -eagain;
    }
    irq = spinlock_acquire_irqsave(&contexts_lock);
    list_add_tail(&c->link, &contexts);
    context_count++;
    spinlock_release_irqrestore(&contexts_lock, irq);
    if (user_write_4(user_id, c->id)) {
        // Destroy drops the list's user and the put below drops this call's, so the context is
        // released with its ring.
        async_io_destroy_call(c->id);
        async_io_context_put(c);
        return -efault;
    }
    async_io_context_put(c);
    return 0;
}

async_io_context* async_io_context_lookup(u32 id) {
    address_space_record* space = current_address_space();
    async_io_context* found = nullptr;
    u32 irq = spinlock_acquire_irqsave(&contexts_lock);
    for (list_node* n = contexts.next; n != &contexts; n = n->next) {
        auto* c = container_of(n, async_io_context, link);
        // The id is a user address, so two processes may have the same one; the space tells them
        // apart.
        if (c->space == space && c->id == id && !c->dead) {
            s32 u = __atomic_load_n(&c->users, __ATOMIC_RELAXED);
            if (u > 0) {
                __atomic_fetch_add(&c->users, 1, __ATOMIC_RELAXED);
                found = c;
            }
            break;
        }
    }
    spinlock_release_irqrestore(&contexts_lock, irq);
    return found;
}

void async_io_context_put(async_io_context* c) {
    s32 left = __atomic_sub_fetch(&c->users, 1, __ATOMIC_ACQ_REL);
    if (left < 0)
        panic_halt("async I/O: context users below zero\n");
    if (left == 0)
        context_release(c);
}

// Marks the context dead, cancels what is active and waits until every request is gone.
void async_io_context_kill(async_io_context* c) {
    u32 irq = spinlock_acquire_irqsave(&c->lock);
    c->dead = true;
    while (!list_empty(&c->active_list)) {
        auto* r = container_of(c->active_list.next, async_io_request, active_link);
        list_del_init(&r->active_link);
        r->flags |= async_flag_cancelled;
        // A request without a cancel method is only unlinked and flagged. It still has to
        // complete, and the flag keeps its event out of the ring.
        if (async_cancel_fn cancel = r->cancel) {
            // The extra user keeps the request in memory while the cancel method runs without the
            // lock. The list may change meanwhile, so the loop starts again from its first entry.
            r->users++;
            spinlock_release_irqrestore(&c->lock, irq);
            async_io_event e = {r->user_data, r->object, 0, 0};
            cancel(r, &e);
            irq = spinlock_acquire_irqsave(&c->lock);
            async_io_request_put_locked(r);
        }
    }
    spinlock_release_irqrestore(&c->lock, irq);
    async_io_wait_idle(c);
}

long async_io_destroy_call(u32 id) {
    async_io_context* c = async_io_context_lookup(id);
    if (!c) {
        log_printf("<7>async I/O: destroy of an unknown context\n");
        return -einval;
    }
    u32 irq = spinlock_acquire_irqsave(&contexts_lock);
    bool was_dead = c->dead;
    c->dead = true;
    // An exit may have unlinked the context already and taken over the list's user. Only the
    // caller that unlinks it here may drop that user, or it would be dropped twice.
    bool linked = !list_empty(&c->link);
    if (linked) {
        list_del_init(&c->link);
        context_count--;
    }
    spinlock_release_irqrestore(&contexts_lock, irq);
    if (!was_dead && linked)
        async_io_context_put(c);
    async_io_context_kill(c);
    // Readers asleep on an empty ring wake, see the dead flag and return -EINVAL.
    wait_queue_wake(&c->wait, wake_mode_normal, 0, nullptr);
    async_io_context_put(c);
    return 0;
}

void async_io_exit_mm(address_space_record* space) {
    for (;;) {
        async_io_context* c = nullptr;
        u32 irq = spinlock_acquire_irqsave(&contexts_lock);
        if (context_count)
            for (list_node* n = contexts.next; n != &contexts; n = n->next) {
                auto* x = container_of(n, async_io_context, link);
                if (x->space == space) {
                    c = x;
                    list_del_init(&c->link);
                    context_count--;
                    break;
                }
            }
        spinlock_release_irqrestore(&contexts_lock, irq);
        if (!c)
            return;
        // The kill may sleep, so it runs without contexts_lock; contexts are therefore unlinked
        // one per pass and the walk starts afresh. The list's user now belongs to this loop.
        async_io_context_kill(c);
        if (__atomic_load_n(&c->users, __ATOMIC_ACQUIRE) != 1)
            log_printf("<7>async I/O: a context had %d users at exit\n", c->users);
        // The space is going away with its mappings: the ring needs no unmapping.
        c->ring_address = 0;
        async_io_context_put(c);
    }
}

}  // namespace kern
