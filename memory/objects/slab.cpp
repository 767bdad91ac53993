// Object allocation and free: the per-CPU fast paths, the slow paths that refill a CPU from
// its partial slabs, the node's partial list or a new slab, and slab deactivation.
//
// A slab page's index word is its own free list head and its map-count word its counters:
//
//   bit 31  frozen (owned by a CPU)  | bits 16-30 objects | bits 0-15 objects in use
//
// Both words change together through one 8-byte compare-exchange.
#include "memory/objects/slab.h"
#include "memory/objects/leak_detector.h"
#include "memory/objects/slab_internal.h"
#include "memory/pages/alloc_trace.h"

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "sched/work/cross_call.h"
#include "sched/rcu/rcu.h"

namespace kern {

#if KERN_HOST
void (*slab_fast_path_hook)(slab_cache_record* s, bool alloc);
bool (*sized_alloc_fail_hook)(size_t size);
#endif
u32 slab_fast_path_retries;

namespace {

// A fast path found its pair changed under it and starts again: rare, so one shared count.
inline void slab_count_retry() { __atomic_fetch_add(&slab_fast_path_retries, 1, __ATOMIC_RELAXED); }

constexpr u32 tid_step = max_cpus;

struct slab_words {
    void* freelist;
    u32 counters;
};

u64* words_of(page_record* page) { return reinterpret_cast<u64*>(&page->index); }
static_assert(offsetof(page_record, index) % 8 == 0 && offsetof(page_record, map_count) == 12);

// Two plain word loads: a torn pair only makes the following compare-exchange fail.
slab_words words_load(page_record* page) {
    u32 free = __atomic_load_n(&page->index, __ATOMIC_ACQUIRE);
    u32 counters = u32(__atomic_load_n(&page->map_count, __ATOMIC_ACQUIRE));
    return {reinterpret_cast<void*>(uptr(free)), counters};
}

// Locked 8-byte compare-exchange (the image has no 8-byte atomics from the compiler).
bool cas8(u64* p, u64 old, u64 desired) {
#if KERN_IMAGE
    bool ok;
    u32 lo = u32(old), hi = u32(old >> 32);
    asm volatile("lock cmpxchg8b %1\n\tsete %0"
                 : "=q"(ok), "+m"(*p), "+a"(lo), "+d"(hi)
                 : "b"(u32(desired)), "c"(u32(desired >> 32))
                 : "memory", "cc");
    return ok;
#else
    return __atomic_compare_exchange_n(p, &old, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
#endif
}
u64 words_pack(slab_words w) { return u64(u32(uptr(w.freelist))) | (u64(w.counters) << 32); }

bool words_update(page_record* page, slab_words old, slab_words nw) {
    return cas8(words_of(page), words_pack(old), words_pack(nw));
}


// This CPU's {free head, tid}: compare-exchanged on the running CPU's copy, so a migration
// between the read and the exchange fails on the tid, which differs per CPU. Only the owning
// CPU writes the pair, so the exchange needs no lock prefix. `c` is the copy the caller read.
inline bool cpu_pair_update(slab_cache_record* s, cpu_slab_record* c, void* old_head, u32 old_tid, void* new_head,
                            u32 new_tid) {
    bool ok;
    u32 lo = u32(uptr(old_head)), hi = old_tid;
#if KERN_IMAGE
    (void)c;
    asm volatile("cmpxchg8b %%fs:%1\n\tsete %0"
                 : "=q"(ok), "+m"(*reinterpret_cast<u64*>(s->cpu_slab)), "+a"(lo), "+d"(hi)
                 : "b"(u32(uptr(new_head))), "c"(new_tid)
                 : "memory", "cc");
#else
    // Each host thread is its own CPU and never migrates: its copy is the one it read.
    (void)s;
    asm volatile("cmpxchg8b %1\n\tsete %0"
                 : "=q"(ok), "+m"(*reinterpret_cast<u64*>(c)), "+a"(lo), "+d"(hi)
                 : "b"(u32(uptr(new_head))), "c"(new_tid)
                 : "memory", "cc");
#endif
    return ok;
}

#if KERN_HOST
// Between a fast path's read of the pair and its exchange, where an interrupt could land.
inline void fast_path_window(slab_cache_record* s, bool alloc) {
    if (kern_unlikely(slab_fast_path_hook != nullptr)) slab_fast_path_hook(s, alloc);
}
#else
inline void fast_path_window(slab_cache_record*, bool) {}
#endif

// The per-CPU partial list keeps, in the second link word of its first page, the number of
// slabs and of free objects from that page on.
struct partial_counts {
    s16 pages;
    s16 objects;
};
partial_counts partial_counts_of(const page_record* page) {
    uptr w = uptr(page->link.prev);
    return {s16(w & 0xffff), s16(w >> 16)};
}
void partial_counts_set(page_record* page, partial_counts c) {
    page->link.prev = reinterpret_cast<list_node*>(uptr(u16(c.pages)) | (uptr(u16(c.objects)) << 16));
}
page_record* partial_next(const page_record* page) { return reinterpret_cast<page_record*>(page->link.next); }

ratelimit_state slab_oom_limit = KERN_RATELIMIT_INIT(500, 10);

__attribute__((cold, noinline)) void slab_out_of_memory(slab_cache_record* s, allocation_flags flags) {
    if (!ratelimit_allow(&slab_oom_limit, __func__)) return;
    log_printf(KERN_WARNING "object allocator: cache %s: no memory for a slab (flags %#x, size %u, order %u)\n",
               s->name, flags, s->size, layout_order(s->layout));
    slab_list_record* n = s->node;
    log_printf(KERN_WARNING "  slabs %d objects %d partial %u\n", n->nr_slabs, n->total_objects, n->nr_partial);
}

void slab_free_pages(slab_cache_record* s, page_record* page) {
    unsigned order = unsigned(compound_order(page));
    zone_counter_mod(page_zone(page), (s->flags & slab_reclaim_account) ? stat_slab_reclaimable : stat_slab_unreclaimable,
                     -(long(1) << order));
    page_flag_clear(page, pg_slab);
    page->index = 0;
    page->map_count = -1;
    page->private_word = 0;
    page->link.next = nullptr;
    page->link.prev = nullptr;
    pages_free_block(page, order);
}

// Readers of a cache whose frees are deferred may still look at its objects after the free,
// inside a read-copy-update section: its slab pages wait a grace period before they go. The
// page's list link is free by then and serves as the callback head; the cache rides along in
// the private word until the callback.
static_assert(sizeof(list_node) == sizeof(rcu_callback_head));

void slab_free_pages_after_grace(rcu_callback_head* head) {
    page_record* page = container_of(reinterpret_cast<list_node*>(head), page_record, link);
    slab_free_pages(reinterpret_cast<slab_cache_record*>(page->private_word), page);
}

void slab_pages_give_back(slab_cache_record* s, page_record* page) {
    if (s->flags & slab_destroy_by_rcu)
        rcu_defer_call(reinterpret_cast<rcu_callback_head*>(&page->link), slab_free_pages_after_grace);
    else
        slab_free_pages(s, page);
}

}  // namespace

void slab_discard(slab_cache_record* s, page_record* page) {
    __atomic_fetch_sub(&s->node->nr_slabs, 1, __ATOMIC_RELAXED);
    __atomic_fetch_sub(&s->node->total_objects, s32(counters_objects(u32(page->map_count))), __ATOMIC_RELAXED);
    slab_pages_give_back(s, page);
}

// A new slab, frozen, with every object on its own free list; interrupts off on entry.
page_record* slab_new_pages(slab_cache_record* s, allocation_flags flags) {
    if (flags & (alloc_highmem | alloc_dma32 | 0xfe000000u)) panic_halt("object allocator: bad flags %#x", flags);
    flags &= alloc_flags_allowed_mask & 0x71ef0;
    bool enable = flags & alloc_may_sleep;
    if (enable) irq_enable();
    flags |= s->alloc_flags;
    u32 layout = s->layout;
    page_record* page = pages_alloc((flags | alloc_no_warn | alloc_no_retry) & ~alloc_no_fail, layout_order(layout));
    if (!page) {
        layout = s->min_layout;
        page = pages_alloc(flags, layout_order(layout));
    }
    if (enable) irq_disable();
    if (!page) return nullptr;
    u32 objects = layout_objects(layout);
    u32 order = layout_order(layout);
    zone_counter_mod(page_zone(page), (s->flags & slab_reclaim_account) ? stat_slab_reclaimable : stat_slab_unreclaimable,
                     long(1) << order);
    if (s->node) {
        __atomic_fetch_add(&s->node->nr_slabs, 1, __ATOMIC_RELAXED);
        __atomic_fetch_add(&s->node->total_objects, s32(objects), __ATOMIC_RELAXED);
    }
    page_flag_set(page, pg_slab);
    page->private_word = uptr(s);
    char* start = static_cast<char*>(page_address(page));
    bool debug = s->flags & slab_debug_flags;
    if (debug) slab_debug_slab_setup(s, page, start, objects);
    for (u32 i = 0; i < objects; i++) {
        void* obj = start + i * s->size;
        if (debug) slab_debug_object_setup(s, obj);
        if (s->ctor) s->ctor(obj);
        free_pointer(s, obj) = i + 1 < objects ? start + (i + 1) * s->size : nullptr;
    }
    page->index = u32(uptr(start));
    page->map_count = s32(make_counters(objects, objects, true));
    return page;
}

namespace {

slab_cache_record* cache_of(page_record* page) { return reinterpret_cast<slab_cache_record*>(page->private_word); }

// Takes the page's own free list for the CPU that owns it as its current slab.
void* slab_take_freelist(page_record* page) {
    for (;;) {
        slab_words old = words_load(page);
        u32 objects = counters_objects(old.counters);
        slab_words nw = {nullptr, make_counters(objects, objects, old.freelist != nullptr)};
        if (words_update(page, old, nw)) return old.freelist;
    }
}

// Unfreezes this CPU's partial slabs onto the node list (or discards empty ones).
void cpu_partial_unfreeze(slab_cache_record* s, cpu_slab_record* c) {
    slab_list_record* n = s->node;
    page_record* discard = nullptr;
    spinlock_acquire(&n->list_lock);
    while (page_record* page = c->partial) {
        c->partial = partial_next(page);
        slab_words old, nw;
        do {
            old = words_load(page);
            nw = {old.freelist, old.counters & ~frozen_bit};
        } while (!words_update(page, old, nw));
        if (counters_inuse(nw.counters) == 0 && n->nr_partial > s->min_partial) {
            page->link.next = reinterpret_cast<list_node*>(discard);
            discard = page;
        } else if (nw.freelist) {
            list_add_tail(&page->link, &n->partial);
            n->nr_partial++;
        }
    }
    spinlock_release(&n->list_lock);
    while (discard) {
        page_record* next = reinterpret_cast<page_record*>(discard->link.next);
        slab_discard(s, discard);
        discard = next;
    }
}

// Pushes a frozen slab onto this CPU's partial list; interrupts off.
void cpu_partial_push(slab_cache_record* s, cpu_slab_record* c, page_record* page, u32 free_objects) {
    page_record* old = c->partial;
    partial_counts counts = old ? partial_counts_of(old) : partial_counts{0, 0};
    if (old && u32(counts.objects) > s->cpu_partial) {
        cpu_partial_unfreeze(s, c);
        old = nullptr;
        counts = {0, 0};
    }
    counts.pages++;
    counts.objects = s16(counts.objects + s16(free_objects));
    page->link.next = reinterpret_cast<list_node*>(old);
    partial_counts_set(page, counts);
    c->partial = page;
}

// Gives the current slab back: its per-CPU objects return to the page, which goes to the
// node's partial list, is discarded when empty and the node has enough, or is left full.
void slab_deactivate(slab_cache_record* s, cpu_slab_record* c) {
    page_record* page = c->page;
    void* freelist = c->free_head;
    slab_list_record* n = s->node;
    bool to_tail = words_load(page).freelist != nullptr;  // other CPUs freed into it
    c->tid += tid_step;
    c->page = nullptr;
    c->free_head = nullptr;
    c->node = -1;
    // All but the last object one at a time; the last goes with the unfreeze.
    while (freelist && free_pointer(s, freelist)) {
        void* next = free_pointer(s, freelist);
        slab_words old, nw;
        do {
            old = words_load(page);
            free_pointer(s, freelist) = old.freelist;
            nw = {freelist, old.counters - 1};
        } while (!words_update(page, old, nw));
        freelist = next;
    }
    spinlock_acquire(&n->list_lock);
    slab_words old, nw;
    do {
        old = words_load(page);
        nw = {old.freelist, old.counters & ~frozen_bit};
        if (freelist) {
            free_pointer(s, freelist) = old.freelist;
            nw.freelist = freelist;
            nw.counters--;
        }
    } while (!words_update(page, old, nw));
    bool discard = false;
    if (counters_inuse(nw.counters) == 0 && n->nr_partial > s->min_partial) {
        discard = true;
    } else if (nw.freelist) {
        if (to_tail)
            list_add_tail(&page->link, &n->partial);
        else
            list_add(&page->link, &n->partial);
        n->nr_partial++;
    }
    spinlock_release(&n->list_lock);
    if (discard) slab_discard(s, page);
}

// Takes slabs off the node's partial list: the first becomes the current slab, the others go
// to this CPU's partial list until half of cpu_partial free objects are gathered.
void* node_partial_take(slab_cache_record* s, cpu_slab_record* c) {
    slab_list_record* n = s->node;
    if (!__atomic_load_n(&n->nr_partial, __ATOMIC_RELAXED)) return nullptr;
    void* object = nullptr;
    u32 available = 0;
    spinlock_acquire(&n->list_lock);
    while (!list_empty(&n->partial)) {
        page_record* page = list_entry(n->partial.next, page_record, link);
        slab_words old, nw;
        u32 free_objects = 0;
        do {
            old = words_load(page);
            if (!old.freelist) break;
            u32 objects = counters_objects(old.counters);
            free_objects = objects - counters_inuse(old.counters);
            if (!object)
                nw = {nullptr, make_counters(objects, objects, true)};
            else
                nw = {old.freelist, old.counters | frozen_bit};
        } while (!words_update(page, old, nw));
        if (!old.freelist) break;
        list_del(&page->link);
        n->nr_partial--;
        if (!object) {
            c->page = page;
            c->node = 0;
            object = old.freelist;
        } else {
            cpu_partial_push(s, c, page, free_objects);
        }
        available += free_objects;
        if (available > s->cpu_partial / 2) break;
    }
    spinlock_release(&n->list_lock);
    return object;
}

void* hand_out(slab_cache_record* s, cpu_slab_record* c, void* object) {
    c->free_head = free_pointer(s, object);
    c->tid += tid_step;
    return object;
}

}  // namespace

__attribute__((noinline)) void* object_alloc_slow(slab_cache_record* s, allocation_flags flags) {
    u32 irq = irq_save();
    cpu_slab_record* c = this_cpu_ptr(s->cpu_slab);
    void* object;
    if (c->page) {
        if (c->free_head) {
            object = hand_out(s, c, c->free_head);
            irq_restore(irq);
            return object;
        }
        object = slab_take_freelist(c->page);
        if (object) {
            c->node = 0;
            object = hand_out(s, c, object);
            irq_restore(irq);
            return object;
        }
        c->page = nullptr;
        c->tid += tid_step;
    }
    for (;;) {
        if (page_record* page = c->partial) {
            c->partial = partial_next(page);
            c->page = page;
            c->free_head = nullptr;
            c->node = 0;
            c->tid += tid_step;
            object = slab_take_freelist(page);
            if (object) break;
            c->page = nullptr;
            continue;
        }
        object = node_partial_take(s, c);
        if (object) break;
        page_record* page = slab_new_pages(s, flags);
        // Interrupts may have been on: this CPU may have gained a slab meanwhile.
        c = this_cpu_ptr(s->cpu_slab);
        if (!page) {
            if (!(flags & alloc_no_warn)) slab_out_of_memory(s, flags);
            irq_restore(irq);
            return nullptr;
        }
        if (c->page) slab_deactivate(s, c);
        object = reinterpret_cast<void*>(uptr(page->index));
        page->index = 0;
        c->page = page;
        c->node = 0;
        break;
    }
    object = hand_out(s, c, object);
    irq_restore(irq);
    return object;
}

namespace {

inline void* slab_alloc(slab_cache_record* s, allocation_flags flags) {
    void* object;
    // Debug caches take the checked path: no per-CPU slabs, every object checked.
    if (kern_unlikely(s->flags & slab_debug_flags)) {
        object = slab_debug_alloc(s, flags, __builtin_return_address(0));
        if (object && (flags & alloc_zero)) memset(object, 0, s->object_size);
        return object;
    }
    for (;;) {
        cpu_slab_record* c = this_cpu_ptr(s->cpu_slab);
        u32 tid = __atomic_load_n(&c->tid, __ATOMIC_RELAXED);
        asm volatile("" ::: "memory");
        object = __atomic_load_n(&c->free_head, __ATOMIC_RELAXED);
        if (kern_unlikely(!object || !c->page)) {
            object = object_alloc_slow(s, flags);
            break;
        }
        void* next = free_pointer(s, object);
        fast_path_window(s, true);
        if (kern_likely(cpu_pair_update(s, c, object, tid, next, tid + tid_step))) break;
        slab_count_retry();
    }
    if (object && (flags & alloc_zero)) memset(object, 0, s->object_size);
    return object;
}

}  // namespace

// Frees an object whose slab is not this CPU's current one.
__attribute__((cold, noinline)) void object_free_slow(slab_cache_record* s, page_record* page, void* object) {
    slab_list_record* n = s->node;
    u32 irq = irq_save();
    bool locked = false, froze = false;
    slab_words old, nw;
    for (;;) {
        old = words_load(page);
        free_pointer(s, object) = old.freelist;
        nw = {object, old.counters - 1};
        bool frozen = old.counters & frozen_bit;
        froze = false;
        if (!frozen) {
            if (!old.freelist && s->cpu_partial) {
                // A full slab gets a place on this CPU's partial list.
                nw.counters |= frozen_bit;
                froze = true;
            } else if (!locked) {
                // List changes ahead (empty, or a full slab joining the node list): hold the
                // list lock across the update so no one takes the slab meanwhile.
                if (counters_inuse(nw.counters) == 0 || !old.freelist) {
                    spinlock_acquire(&n->list_lock);
                    locked = true;
                    continue;
                }
            }
        }
        if (words_update(page, old, nw)) break;
    }
    if (froze) {
        if (locked) spinlock_release(&n->list_lock);
        cpu_partial_push(s, this_cpu_ptr(s->cpu_slab), page, counters_objects(nw.counters) - counters_inuse(nw.counters));
    } else if (locked) {
        bool frozen = nw.counters & frozen_bit;
        bool discard = false;
        if (!frozen) {
            if (!old.freelist) {
                list_add_tail(&page->link, &n->partial);  // was full
                n->nr_partial++;
            }
            if (counters_inuse(nw.counters) == 0 && n->nr_partial > s->min_partial) {
                list_del(&page->link);
                n->nr_partial--;
                discard = true;
            }
        }
        spinlock_release(&n->list_lock);
        if (discard) slab_discard(s, page);
    }
    irq_restore(irq);
}

namespace {

inline void slab_free(slab_cache_record* s, page_record* page, void* object) {
    if (kern_unlikely(s->flags & slab_debug_flags)) return slab_debug_free(s, page, object, __builtin_return_address(0));
    for (;;) {
        cpu_slab_record* c = this_cpu_ptr(s->cpu_slab);
        u32 tid = __atomic_load_n(&c->tid, __ATOMIC_RELAXED);
        asm volatile("" ::: "memory");
        if (kern_unlikely(page != c->page)) {
            object_free_slow(s, page, object);
            return;
        }
        void* head = __atomic_load_n(&c->free_head, __ATOMIC_RELAXED);
        free_pointer(s, object) = head;
        fast_path_window(s, false);
        if (kern_likely(cpu_pair_update(s, c, head, tid, object, tid + tid_step))) return;
        slab_count_retry();
    }
}

}  // namespace

void* slab_cache_alloc_plain(slab_cache_record* s, allocation_flags flags) {
    void* object = slab_alloc(s, flags);
    tracepoint_fire(tracepoint_cache_alloc, static_cast<const void*>(__builtin_return_address(0)),
                    static_cast<const void*>(object), s->object_size, s->size, flags);
    if (kern_unlikely(leakdet_on()) && !(s->flags & slab_no_leak_trace)) leak_detector_alloc(object, s->object_size, 1, flags);
    return object;
}

namespace {
// The sized path's allocation, reported for the service's caller.
inline void* cache_alloc_sized(slab_cache_record* s, allocation_flags flags, size_t size, const void* caller) {
    void* object = slab_alloc(s, flags);
    tracepoint_fire(tracepoint_sized_alloc, caller, static_cast<const void*>(object), u32(size), s->size, flags);
    if (kern_unlikely(leakdet_on()) && !(s->flags & slab_no_leak_trace)) leak_detector_alloc(object, size, 1, flags);
    return object;
}
}  // namespace

void* slab_cache_alloc_sized(slab_cache_record* s, allocation_flags flags, size_t size) {
    return cache_alloc_sized(s, flags, size, __builtin_return_address(0));
}

void cache_object_free(slab_cache_record* s, void* object) {
    if (!object) return;
    if (kern_unlikely(leakdet_on()) && !(s->flags & slab_no_leak_trace)) leak_detector_free(object);
    slab_free(s, compound_head(virt_to_page(object)), object);
    tracepoint_fire(tracepoint_cache_free, static_cast<const void*>(__builtin_return_address(0)),
                    static_cast<const void*>(object));
}

void slab_cache_flush_cpu(slab_cache_record* s) {
    u32 irq = irq_save();
    cpu_slab_record* c = this_cpu_ptr(s->cpu_slab);
    if (c->page) slab_deactivate(s, c);
    cpu_partial_unfreeze(s, c);
    irq_restore(irq);
}

void slab_cache_flush_dead_cpu(slab_cache_record* s, int cpu) {
    // A dead CPU touches its slabs no more: the caller may hand them back for it.
    u32 irq = irq_save();
    cpu_slab_record* c = per_cpu_ptr(s->cpu_slab, cpu);
    if (c->page) slab_deactivate(s, c);
    cpu_partial_unfreeze(s, c);
    irq_restore(irq);
}

bool slab_cpu_has_slabs(slab_cache_record* s, int cpu) {
    cpu_slab_record* c = per_cpu_ptr(s->cpu_slab, cpu);
    return c->page || c->partial;
}

namespace {
void slab_flush_call(void* s) { slab_cache_flush_cpu(static_cast<slab_cache_record*>(s)); }
}  // namespace

void slab_cache_flush_all(slab_cache_record* s) {
    // Other CPUs' slabs are theirs alone: each flushes its own.
    cross_call_all(slab_flush_call, s, true);
}

u32 slab_inuse_count(const page_record* page) { return counters_inuse(u32(page->map_count)); }
u32 slab_total_count(const page_record* page) { return counters_objects(u32(page->map_count)); }
u32 slab_free_count(const page_record* page) { return slab_total_count(page) - slab_inuse_count(page); }
u32 slab_cache_object_size(const slab_cache_record* s) { return s->object_size; }

// sized_alloc and friends.

namespace {
inline void* large_alloc(size_t size, allocation_flags flags, unsigned order, const void* caller) {
    void* block = pages_get_free_address(flags | alloc_compound, order);
    tracepoint_fire(tracepoint_sized_alloc, caller, static_cast<const void*>(block), u32(size), u32(page_size) << order,
                    flags);
    leak_detector_alloc(block, size, 1, flags);
    return block;
}
}  // namespace

void* large_alloc_pages(size_t size, allocation_flags flags, unsigned order) {
    return large_alloc(size, flags, order, __builtin_return_address(0));
}

void* sized_alloc_with_caller(size_t size, allocation_flags flags, void* caller) {
#if KERN_HOST
    if (kern_unlikely(sized_alloc_fail_hook != nullptr) && sized_alloc_fail_hook(size)) return nullptr;
#endif
    if (size > sized_alloc_max) return large_alloc(size, flags, bit_length(u32((size - 1) >> page_shift)), caller);
    slab_cache_record* s = size_class_cache_lookup(size, flags);
    if (uptr(s) <= 16) return s;
    return cache_alloc_sized(s, flags, size, caller);
}

void* sized_alloc(size_t size, allocation_flags flags) {
    return sized_alloc_with_caller(size, flags, __builtin_return_address(0));
}

void object_free(const void* block) {
    tracepoint_fire(tracepoint_block_free, static_cast<const void*>(__builtin_return_address(0)), block);
    if (uptr(block) <= 16) return;
    if (uptr(block) < kernel_linear_base || (virt_to_phys(block) >> page_shift) >= lowmem_frame_limit)
        panic_halt("object_free: %p is not a kernel block", block);
    page_record* page = compound_head(virt_to_page(block));
    if (page_flag_test(page, pg_slab)) {
        slab_cache_record* s = cache_of(page);
        if (kern_unlikely(leakdet_on()) && !(s->flags & slab_no_leak_trace)) leak_detector_free(block);
        slab_free(s, page, const_cast<void*>(block));
    } else if (page_flag_test(page, pg_head)) {
        leak_detector_free(block);
        page_ref_drop(page);
    } else {
        panic_halt("object_free: %p is on a page that is neither slab nor block", block);
    }
}

size_t allocation_usable_size(const void* block) {
    if (uptr(block) <= 16) return 0;
    page_record* page = compound_head(virt_to_page(block));
    if (page_flag_test(page, pg_slab)) {
        slab_cache_record* s = cache_of(page);
        if (s->flags & (slab_red_zone | slab_poison)) return s->object_size;
        if (s->flags & (slab_store_user | slab_destroy_by_rcu)) return s->inuse;
        return s->size;
    }
    if (!page_flag_test(page, pg_head))
        log_printf(KERN_WARNING "allocation_usable_size: %p is not an allocated block\n", block);
    return size_t(page_size) << compound_order(page);
}

}  // namespace kern

namespace kern {
// Frees a slab's pages once it has left every list and count.
void slab_pages_release(slab_cache_record* s, page_record* page) { slab_pages_give_back(s, page); }
}  // namespace kern
