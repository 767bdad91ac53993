// Object caches: layout and slab order, creation (with merging into a compatible cache),
// destruction, shrinking, and the bootstrap of the first caches and the sized caches.
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "memory/objects/kvirt_range.h"
#include "memory/objects/slab.h"
#include "memory/objects/slab_attr.h"
#include "memory/objects/slab_debug.h"
#include "memory/objects/slab_internal.h"
#include "memory/pages/zone_setup.h"
#include "sched/rcu/rcu.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

// Turns an object's size, alignment and flags into a slab layout, and creates, merges, shrinks and
// destroys the caches built on it. slab_cache_create first looks for a compatible cache with
// merge_candidate; failing that, it fills a new record through slab_cache_setup, which relies on
// slab_cache_sizes_compute. slab_state says how much of the allocator works yet, so slab_bootstrap
// must raise it step by step. slab_cache_list_lock guards the list of caches, while each node
// record's list_lock guards its partial slabs; pages are released only after that inner lock is
// dropped. The information text walks the same cache list.
int slab_state;
// Newest first; each record owns its copy of the name, and both are freed when the cache is
// destroyed.
slab_alias_record* slab_alias_list;
// Slot 0 is unused, slots 1 and 2 hold the 96 and 192 byte classes, and from slot 3 on slot k
// holds objects of 1 << k bytes.
slab_cache_record* sized_caches[size_class_count];
slab_cache_record* sized_caches_dma[size_class_count];

namespace {

list_node slab_cache_list;
spinlock slab_cache_list_lock = SPINLOCK_INIT("slab_cache_list");
slab_cache_record* slab_node_cache;
slab_cache_record* slab_cache_cache;
// These two records are static because no cache exists yet to allocate them from;
// slab_cache_destroy must not free them.
slab_cache_record boot_node_cache, boot_cache_cache;
constexpr u32 slab_min_order = 0;
constexpr u32 slab_max_order = 3;
// Zero leaves the choice to calculate_order, which derives a minimum from max_cpus.
constexpr u32 slab_min_objects = 0;
constexpr u32 cache_line_size = 64;

// Works by division, so the step need not be a power of two, but it must not be zero: 13 in steps
// of 4 gives 16.
u32 round_up(u32 x, u32 a) { return (x + a - 1) / a * a; }
// The smallest order whose slab holds that many bytes. With 4096-byte pages, 4096 gives 0, 4097
// gives 1 and 12288 gives 2. The argument must be at least 1, or the subtraction wraps.
u32 page_order_of(u32 bytes) { return bit_length((bytes - 1) >> page_shift); }

// Returns the lowest order that holds min_objects and leaves a tail of at most 1/fraction of the
// slab, or max_order_allowed + 1 if there is none. With 4096-byte pages, size 700, 8 objects and
// fraction 16, the search starts at order 1; 8192 bytes hold 11 objects and leave 492, within the
// 512 allowed, so the answer is 1.
u32 best_order(u32 size, u32 min_objects, u32 max_order_allowed, u32 fraction, u32 reserved) {
    if (((page_size << slab_min_order) - reserved) / size > 32767) return page_order_of(size * 32767) - 1;
    u32 start = bit_length(min_objects * size - 1);
    start = start > page_shift ? start - page_shift : 0;
    if (start < slab_min_order) start = slab_min_order;
    for (u32 order = start; order <= max_order_allowed; order++) {
        u32 slab = page_size << order;
        // The starting order does not count the reserved bytes, so the first slab tried may still
        // be too small.
        if (slab < min_objects * size + reserved) continue;
        if ((slab - reserved) % size <= slab / fraction) return order;
    }
    return max_order_allowed + 1;
}

// Prefers many objects per slab and little waste, and gives way in steps: the tail may grow from
// 1/16 to 1/8 to 1/4 of the slab, then one object fewer is asked for. With max_cpus at 4 the first
// wish is 4 * 3 + 4 = 16 objects.
int calculate_order(u32 size, u32 reserved) {
    u32 min_objects = slab_min_objects;
    if (!min_objects) min_objects = 4 * bit_length(max_cpus) + 4;
    u32 max_objects = ((page_size << slab_max_order) - reserved) / size;
    // Asking for more objects than the largest preferred slab can hold would only repeat hopeless
    // searches. For an object larger than that slab this gives 0 and the loop is skipped.
    if (min_objects > max_objects) min_objects = max_objects;
    while (min_objects > 1) {
        for (u32 fraction = 16; fraction >= 4; fraction /= 2) {
            u32 order = best_order(size, min_objects, slab_max_order, fraction, reserved);
            if (order <= slab_max_order) return int(order);
        }
        min_objects--;
    }
    // With a fraction of 1 any tail passes, so only the fit of a single object counts.
    u32 order = best_order(size, 1, slab_max_order, 1, reserved);
    if (order <= slab_max_order) return int(order);
    // Last resort for large objects: orders up to 10 are accepted, while 11 and the "none" value
    // 12 both become -1.
    order = best_order(size, 1, 11, 1, reserved);
    return order < 11 ? int(order) : -1;
}

// Order in the upper half, object count in the lower, so a slab's shape travels as one word. With
// 4096-byte pages, order 1 and size 700 give 0x1000b, which is 11 objects. A count of 0 means that
// the object does not fit.
u32 make_layout(u32 order, u32 size, u32 reserved) {
    return (order << 16) | (((page_size << order) - reserved) / size);
}

// With slab_hwcache_align the cache line is halved for as long as the object fits in half of it:
// 20 bytes get 32, 40 bytes get 64. A larger alignment from the caller wins, and the result is
// never below 8. The object size must not be 0, or the halving loop would not end.
u32 alignment_for(u32 flags, u32 align, u32 object_size) {
    if (flags & slab_hwcache_align) {
        u32 ralign = cache_line_size;
        while (object_size <= ralign / 2) ralign /= 2;
        if (ralign > align) align = ralign;
    }
    if (align < 8) align = 8;
    return round_up(align, 4);
}

void slab_list_record_init(slab_list_record* n) {
    n->list_lock = SPINLOCK_INIT("slab_list");
    n->nr_partial = 0;
    list_init(&n->partial);
    n->nr_slabs = 0;
    n->total_objects = 0;
    list_init(&n->full);
}

// The node cache's own node record is the first object of its first slab.
bool bootstrap_node_record(slab_cache_record* s) {
    if (s->size < sizeof(slab_list_record)) return false;
    u32 irq = irq_save();
    page_record* page = slab_new_pages(s, alloc_kernel);
    irq_restore(irq);
    if (!page) return false;
    auto* n = reinterpret_cast<slab_list_record*>(uptr(page->index));
    // The first free object is taken by hand: the next free pointer is read out of it at s->offset
    // and becomes the head. This must come before slab_list_record_init, which overwrites the
    // object.
    page->index = u32(uptr(*reinterpret_cast<void**>(reinterpret_cast<char*>(n) + s->offset)));
    u32 objects = slab_total_count(page);
    // In-use count in the lower half, total in the upper: a slab of 32 objects with this one taken
    // reads 0x200001.
    page->map_count = s32(1 | (objects << 16));
    slab_list_record_init(n);
    n->nr_slabs = 1;
    n->total_objects = s32(objects);
    list_add(&page->link, &n->partial);
    n->nr_partial = 1;
    s->node = n;
    return true;
}

// On failure it gives back the node record it took, so the caller only has the cache record and
// the name to free. The memset matters for the static boot records too, which slab_bootstrap may
// set up again.
bool slab_cache_setup(slab_cache_record* s, const char* name, size_t size, size_t align, u32 flags, slab_ctor ctor) {
    memset(s, 0, sizeof(*s));
    s->name = name;
    s->ctor = ctor;
    s->object_size = u32(size);
    s->align = u32(align);
    s->flags = slab_debug_boot_flags ? slab_debug_flags_for(flags, name) : flags;
    if (!slab_cache_sizes_compute(s, -1)) return false;
    if (!(s->flags & slab_debug_flags)) s->flags |= slab_cmpxchg_double;
    // Larger objects keep more partial slabs, within 5 to 10: size 256 computes 4 and is raised to
    // 5, while size 4096 gives 6.
    u32 mp = (bit_length(s->size) - 1) / 2;
    s->min_partial = mp < 5 ? 5 : mp > 10 ? 10 : mp;
    s->cpu_partial = (s->flags & slab_debug_flags) ? 0 : s->size >= 4096 ? 2 : s->size >= 1024 ? 6 : s->size >= 256 ? 13 : 30;
    s->refcount = 1;
    // While the node cache itself is being set up there is nothing to allocate its node record
    // from, so it is carved out of the cache's own first slab.
    if (slab_state == slab_down) {
        if (!bootstrap_node_record(s)) panic_halt("object allocator: no memory for the first cache");
    } else {
        s->node = static_cast<slab_list_record*>(slab_cache_alloc_plain(slab_node_cache, alloc_kernel));
        if (!s->node) return false;
        slab_list_record_init(s->node);
    }
    s->cpu_slab = static_cast<cpu_slab_record*>(percpu_area_alloc(sizeof(cpu_slab_record), 8));
    if (!s->cpu_slab) {
        // During slab_down the node record came from the bootstrap slab and not through
        // slab_cache_alloc_plain, so it is not freed that way.
        if (slab_state != slab_down) cache_object_free(slab_node_cache, s->node);
        s->node = nullptr;
        return false;
    }
    // Each CPU starts from its own number, so the initial values differ between CPUs;
    // slab_cpu_prepare restores the same start.
    for (int cpu = 0; cpu < max_cpus; cpu++) per_cpu_ptr(s->cpu_slab, cpu)->tid = u32(cpu);
    return true;
}

}  // namespace

bool slab_cache_unmergeable(const slab_cache_record* s) {
    return (s->flags & slab_never_merge) || s->ctor || s->refcount < 0;
}

namespace {

// The flags must already include the debug flags that apply to this name, because they can forbid
// merging.
slab_cache_record* merge_candidate(size_t size, size_t align, u32 flags, slab_ctor ctor) {
    if ((flags & slab_never_merge) || ctor) return nullptr;
    u32 a = alignment_for(flags, u32(align), u32(size));
    u32 want = round_up(round_up(u32(size), 4), a);
    list_for_each_entry(s, &slab_cache_list, slab_cache_record, list) {
        if (slab_cache_unmergeable(s)) continue;
        // The existing slot must hold the rounded request with at most 3 bytes to spare. A 20-byte
        // request with default alignment wants 24, so a cache of size 24 fits and one of size 32
        // does not.
        if (s->size < want || s->size - want > 3) continue;
        if ((s->flags ^ flags) & 0x24100) continue;
        // Objects lie size bytes apart, so the size must be a multiple of the requested alignment
        // or later objects in the slab would miss it.
        if (s->size % a) continue;
        return s;
    }
    return nullptr;
}

// Cache-list lock held: takes the alias records of a cache that is going off the list; the
// caller frees them once their links are gone.
slab_alias_record* aliases_forget(slab_cache_record* s) {
    slab_alias_record* taken = nullptr;
    // p points at the link leading to the current record, so the head needs no special case. After
    // an unlink p stays put, because the link already names the next record.
    for (slab_alias_record** p = &slab_alias_list; *p;) {
        slab_alias_record* a = *p;
        if (a->cache != s) {
            p = &a->next;
            continue;
        }
        *p = a->next;
        a->next = taken;
        taken = a;
    }
    return taken;
}

// Cache-list lock held (the allocations do not sleep).
int alias_add_locked(slab_cache_record* s, const char* name) {
    auto* a = static_cast<slab_alias_record*>(sized_alloc(sizeof(slab_alias_record), alloc_atomic));
    char* copy = a ? string_duplicate(name, alloc_atomic) : nullptr;
    // One test covers both failures, since copy stays null when the record could not be had.
    if (!copy) {
        object_free(a);
        return -enomem;
    }
    *a = {slab_alias_list, s, copy};
    slab_alias_list = a;
    return 0;
}

}  // namespace

int slab_cache_alias_add(slab_cache_record* s, const char* name) {
    spinlock_guard g(slab_cache_list_lock);
    return alias_add_locked(s, name);
}

// Lays an object out as data, optional guard bytes, optional free pointer, 160 bytes for
// slab_store_user and a closing red zone word, then rounds up to the alignment. With 30 bytes and
// poison, red zone and user tracking: 32, free pointer to 36, tracking to 196, red zone to 200. A
// return of 0 can leave the record half changed, which is why callers changing a live cache pass a
// copy.
int slab_cache_sizes_compute(slab_cache_record* s, int forced_order) {
    u32 flags = s->flags;
    u32 size = round_up(s->object_size, 4);
    // Free objects may be overwritten with a pattern only if nobody relies on their contents: a
    // constructor's work must survive a free, and RCU readers may still be looking.
    if ((flags & slab_poison) && !(flags & slab_destroy_by_rcu) && !s->ctor)
        s->flags |= slab_poison_internal;
    else
        s->flags &= ~slab_poison_internal;
    // If rounding left no gap behind the data, a word is added so that a write just past the
    // object has a guard to hit; 30 bytes rounded to 32 already have one.
    if ((flags & slab_red_zone) && size == s->object_size) size += 4;
    s->inuse = size;
    // Here the contents of a free object must stay intact, so the free pointer goes behind them.
    // Otherwise it reuses the object's first word and costs no space.
    if ((flags & (slab_destroy_by_rcu | slab_poison)) || s->ctor) {
        s->offset = size;
        size += 4;
    } else {
        s->offset = 0;
    }
    if (flags & slab_store_user) size += 160;
    if (flags & slab_red_zone) size += 4;
    s->align = alignment_for(flags, s->align, s->object_size);
    s->size = round_up(size, s->align);
    int order = forced_order >= 0 ? forced_order : calculate_order(s->size, s->reserved);
    if (order < 0) return 0;
    s->alloc_flags = 0;
    if (order) s->alloc_flags |= alloc_compound;
    if (flags & slab_cache_dma) s->alloc_flags |= alloc_dma;
    if (flags & slab_reclaim_account) s->alloc_flags |= alloc_reclaimable;
    s->layout = make_layout(u32(order), s->size, s->reserved);
    s->min_layout = make_layout(page_order_of(s->size), s->size, s->reserved);
    // Only ever grows, so it still covers slabs made before a smaller order was chosen.
    if (layout_objects(s->layout) > layout_objects(s->max_layout)) s->max_layout = s->layout;
    return layout_objects(s->layout) != 0;
}

// A merged request returns the existing cache with one more reference, so each successful create
// needs its own slab_cache_destroy. With slab_panic a failure halts the system and does not return
// null.
slab_cache_record* slab_cache_create(const char* name, size_t size, size_t align, u32 flags, slab_ctor ctor) {
    if (!name) {
        log_printf(KERN_WARNING "slab_cache_create: no name\n");
        return nullptr;
    }
    if (size == 0 || size > (page_size << 10)) {
        if (flags & slab_panic) panic_halt("object allocator: cannot create cache %s", name);
        return nullptr;
    }
    // This bit tells slab_cache_destroy to free the name, so it is set below and not taken from
    // the caller.
    flags &= ~slab_name_owned;
    spinlock_acquire(&slab_cache_list_lock);
    if (slab_cache_record* s = merge_candidate(size, align, slab_debug_flags_for(flags, name), ctor)) {
        // Alias records come from the sized caches, so before slab_up a merge leaves no record of
        // the extra name.
        if (slab_state >= slab_up && alias_add_locked(s, name)) {
            spinlock_release(&slab_cache_list_lock);
            if (flags & slab_panic) panic_halt("object allocator: cannot create cache %s", name);
            return nullptr;
        }
        s->refcount++;
        // The shared record must cover its largest user, so that clearing and copying by
        // object_size reach the whole object.
        if (size > s->object_size) s->object_size = u32(size);
        if (round_up(u32(size), 4) > s->inuse) s->inuse = round_up(u32(size), 4);
        spinlock_release(&slab_cache_list_lock);
        if (slab_state >= slab_full_up) slab_cache_alias_link(s, name);
        return s;
    }
    // The allocations below use alloc_kernel and may sleep, which is not allowed under a spinlock.
    spinlock_release(&slab_cache_list_lock);
    char* copy = slab_state >= slab_up ? string_duplicate(name, alloc_kernel) : const_cast<char*>(name);
    auto* s = static_cast<slab_cache_record*>(slab_cache_alloc_plain(slab_cache_cache, alloc_kernel));
    if (copy && s && slab_cache_setup(s, copy, size, align, flags, ctor)) {
        // Caches made before the allocator was up keep the caller's (static) name.
        if (copy != name) s->flags |= slab_name_owned;
        spinlock_acquire(&slab_cache_list_lock);
        list_add(&s->list, &slab_cache_list);
        spinlock_release(&slab_cache_list_lock);
        // A cache without its directory still works; only its files are missing.
        if (slab_state >= slab_full_up)
            if (int err = slab_cache_entry_add(s); err && err != -eexist)
                log_printf(KERN_ERR "cache %s: no directory (%d)\n", s->name, err);
        return s;
    }
    if (s) cache_object_free(slab_cache_cache, s);
    if (copy != name) object_free(copy);
    if (flags & slab_panic) panic_halt("object allocator: cannot create cache %s", name);
    return nullptr;
}

// Each merged user drops one reference and only the last one goes on. The cache leaves the list
// first, so that no new create can merge into it while its slabs are being released.
void slab_cache_destroy(slab_cache_record* s) {
    spinlock_acquire(&slab_cache_list_lock);
    if (--s->refcount > 0) {
        spinlock_release(&slab_cache_list_lock);
        return;
    }
    list_del(&s->list);
    spinlock_release(&slab_cache_list_lock);
    slab_cache_flush_all(s);
    slab_list_record* n = s->node;
    u32 irq = spinlock_acquire_irqsave(&n->list_lock);
    list_node* pos = n->partial.next;
    page_record* empty = nullptr;
    while (pos != &n->partial) {
        page_record* page = list_entry(pos, page_record, link);
        // The successor is read before the page may be unlinked and its link reused.
        pos = pos->next;
        if (slab_inuse_count(page) == 0) {
            list_del(&page->link);
            n->nr_partial--;
            // Once off the list, the page's link.next is free to chain the empty slabs until the
            // lock is dropped.
            page->link.next = reinterpret_cast<list_node*>(empty);
            empty = page;
        } else {
            log_printf(KERN_ERR "cache %s: slab %#x still has %u objects\n", s->name, page_to_pfn(page),
                       slab_inuse_count(page));
        }
    }
    spinlock_release_irqrestore(&n->list_lock, irq);
    while (empty) {
        page_record* next = reinterpret_cast<page_record*>(empty->link.next);
        empty->link.next = nullptr;
        __atomic_fetch_sub(&n->nr_slabs, 1, __ATOMIC_RELAXED);
        __atomic_fetch_sub(&n->total_objects, s32(slab_total_count(empty)), __ATOMIC_RELAXED);
        slab_pages_release(s, empty);
        empty = next;
    }
    // Full slabs are not on the partial list, so a leak in one of them shows up only in nr_slabs.
    if (n->nr_partial || n->nr_slabs) {
        log_printf(KERN_ERR "cache %s: destroyed with objects still allocated\n", s->name);
        dump_call_stack();
        // The cache stays whole, per-CPU records included, and listed again: its live objects
        // are still freed through it, and a later destroy finds it where it belongs.
        spinlock_acquire(&slab_cache_list_lock);
        list_add(&s->list, &slab_cache_list);
        spinlock_release(&slab_cache_list_lock);
        return;
    }
    // Slabs of a deferred-free cache are still waiting for their grace period, and their
    // callbacks read the record: it goes only once every queued callback has run.
    if (s->flags & slab_destroy_by_rcu) rcu_wait_all_callbacks();
    spinlock_acquire(&slab_cache_list_lock);
    // Taken only now, past the point of return above, so a cache that stays alive keeps its
    // aliases.
    slab_alias_record* aliases = aliases_forget(s);
    spinlock_release(&slab_cache_list_lock);
    // Runs before the alias records and names are freed, because it is handed both.
    slab_cache_entry_remove(s, aliases);
    while (slab_alias_record* a = aliases) {
        aliases = a->next;
        object_free(a->name);
        object_free(a);
    }
    percpu_area_free(s->cpu_slab);
    cache_object_free(slab_node_cache, n);
    if (s != &boot_node_cache && s != &boot_cache_cache) {
        // The name is reached through the record, so it has to be freed first.
        if (s->flags & slab_name_owned) object_free(s->name);
        cache_object_free(slab_cache_cache, s);
    }
}

int slab_cache_shrink(slab_cache_record* s) {
    slab_cache_flush_all(s);
    slab_list_record* n = s->node;
    page_record* empty = nullptr;
    u32 irq = spinlock_acquire_irqsave(&n->list_lock);
    // Fullest slabs first, so that allocations fill them and the emptier ones can go.
    list_node sorted;
    list_init(&sorted);
    while (!list_empty(&n->partial)) {
        page_record* page = list_entry(n->partial.next, page_record, link);
        list_del(&page->link);
        if (slab_inuse_count(page) == 0) {
            n->nr_partial--;
            page->link.next = reinterpret_cast<list_node*>(empty);
            empty = page;
            continue;
        }
        list_node* at = &sorted;
        // Insertion sort by descending use: the page goes before the first slab with fewer objects
        // in use, or at the end if there is none. A slab with 7 in use joins 9, 5 as 9, 7, 5.
        list_for_each(pos, &sorted) {
            if (slab_inuse_count(list_entry(pos, page_record, link)) < slab_inuse_count(page)) {
                at = pos;
                break;
            }
        }
        list_add_tail(&page->link, at);
    }
    // The partial list is empty by now, so the sorted list becomes all of it. nr_partial was
    // lowered only for the empty slabs and already matches.
    list_splice_init(&sorted, &n->partial);
    spinlock_release_irqrestore(&n->list_lock, irq);
    while (empty) {
        page_record* next = reinterpret_cast<page_record*>(empty->link.next);
        empty->link.next = nullptr;
        __atomic_fetch_sub(&n->nr_slabs, 1, __ATOMIC_RELAXED);
        __atomic_fetch_sub(&n->total_objects, s32(slab_total_count(empty)), __ATOMIC_RELAXED);
        slab_pages_release(s, empty);
        empty = next;
    }
    return 0;
}

// Wipes the CPU's record in every cache, so it must run before that CPU allocates; slabs still
// recorded there would be forgotten.
void slab_cpu_prepare(int cpu) {
    if (!slab_cache_list.next) return;  // no cache yet
    spinlock_acquire(&slab_cache_list_lock);
    list_for_each_entry(s, &slab_cache_list, slab_cache_record, list) {
        cpu_slab_record* c = per_cpu_ptr(s->cpu_slab, cpu);
        memset(c, 0, sizeof(*c));
        c->tid = u32(cpu);
    }
    spinlock_release(&slab_cache_list_lock);
}

// The counterpart for a CPU that has gone: its slabs are flushed on its behalf from another CPU.
void slab_cpu_dead(int cpu) {
    if (!slab_cache_list.next) return;
    spinlock_acquire(&slab_cache_list_lock);
    list_for_each_entry(s, &slab_cache_list, slab_cache_record, list) slab_cache_flush_dead_cpu(s, cpu);
    spinlock_release(&slab_cache_list_lock);
}

void memory_cpu_prepare(int cpu) {
    for (zone_record& z : memory_node.zones)
        cpu_page_set_init(per_cpu_ptr(z.cpu_sets, cpu), cpu_batch_size(z.present_pages));
    slab_cpu_prepare(cpu);
    kvirt_cpu_prepare(cpu);
}

bool slab_ready() { return slab_state > slab_partial_up; }

int slab_entries_publish() {
    // Every cache there is now, and every name merged into one; caches made from here on add
    // their own directories.
    spinlock_acquire(&slab_cache_list_lock);
    // Raised under the list lock, so a cache listed after the snapshot sees the new state and adds
    // its own directory. One listed just before may be added from both sides, which is why
    // slab_cache_create tolerates -eexist.
    slab_state = slab_full_up;
    u32 n = 0;
    list_for_each_entry(s, &slab_cache_list, slab_cache_record, list) n++;
    // The extra element keeps the request above zero bytes. The array lets the directories be made
    // after the spinlock is released, and alloc_atomic is needed because it is still held here.
    auto** all = static_cast<slab_cache_record**>(sized_alloc((n + 1) * sizeof(slab_cache_record*), alloc_atomic));
    u32 k = 0;
    if (all) {
        list_for_each_entry(s, &slab_cache_list, slab_cache_record, list) all[k++] = s;
    }
    spinlock_release(&slab_cache_list_lock);
    if (!all) return -enomem;
    int result = 0;
    for (u32 i = 0; i < k; i++)
        if (int err = slab_cache_entry_add(all[i])) result = err;
    object_free(all);
    // Links come after the directories they refer to.
    for (slab_alias_record* a = slab_alias_list; a; a = a->next) slab_cache_alias_link(a->cache, a->name);
    return result;
}

// The order is fixed: the node cache feeds itself from its first slab, the cache of caches then
// takes its node record from it, and only then can slab_cache_create serve the sized caches.
void slab_bootstrap() {
    // Start-up runs this once; a test node may run it again on fresh memory, so the records
    // of an earlier run are let go first.
    if (slab_cache_list.next) {
        list_for_each_entry(s, &slab_cache_list, slab_cache_record, list) percpu_area_free(s->cpu_slab);
    }
    list_init(&slab_cache_list);
    slab_alias_list = nullptr;
    memset(sized_caches, 0, sizeof(sized_caches));
    memset(sized_caches_dma, 0, sizeof(sized_caches_dma));
    slab_state = slab_down;
    if (!slab_cache_setup(&boot_node_cache, "slab_list_record", sizeof(slab_list_record), 0, 0, nullptr))
        panic_halt("object allocator: node cache");
    slab_node_cache = &boot_node_cache;
    slab_state = slab_partial_up;
    if (!slab_cache_setup(&boot_cache_cache, "slab_cache_record", sizeof(slab_cache_record), 0, 0, nullptr))
        panic_halt("object allocator: cache of caches");
    slab_cache_cache = &boot_cache_cache;
    boot_node_cache.refcount = -1;  // their records are static: never merged into
    boot_cache_cache.refcount = -1;
    list_add(&boot_node_cache.list, &slab_cache_list);
    list_add(&boot_cache_cache.list, &slab_cache_list);
    static const char* const names[size_class_count] = {
        nullptr, "sized-96", "sized-192", "sized-8", "sized-16", "sized-32", "sized-64",
        "sized-128", "sized-256", "sized-512", "sized-1024", "sized-2048", "sized-4096", "sized-8192"};
    static const char* const dma_names[size_class_count] = {
        nullptr, "dma-sized-96", "dma-sized-192", "dma-sized-8", "dma-sized-16", "dma-sized-32",
        "dma-sized-64", "dma-sized-128", "dma-sized-256", "dma-sized-512", "dma-sized-1024",
        "dma-sized-2048", "dma-sized-4096", "dma-sized-8192"};
    for (int k = 1; k < size_class_count; k++) {
        u32 bytes = k == 1 ? 96 : k == 2 ? 192 : 1u << k;
        // Sized caches are never merged: each serves exactly its class.
        sized_caches[k] = slab_cache_create(names[k], bytes, 0, slab_panic, nullptr);
        // Done straight after creation, so that the next create in this loop cannot merge into it.
        sized_caches[k]->refcount = -1;
        sized_caches_dma[k] = slab_cache_create(dma_names[k], bytes, 0, slab_panic | slab_cache_dma, nullptr);
        sized_caches_dma[k]->refcount = -1;
    }
    // Only now can names and alias records be allocated, since both need the sized caches.
    slab_state = slab_up;
}

}  // namespace kern

namespace kern {

// The slab information text: the header at position 0, then one line per cache, newest first.
// The list lock is held from start to stop, so no cache goes away under a line.

void* slab_info_start(text_iterator*, u64* position) {
    // Taken whatever the position, even past the end, so each start must be paired with a stop.
    spinlock_acquire(&slab_cache_list_lock);
    return text_list_start_head(&slab_cache_list, *position);
}

void* slab_info_next(text_iterator*, void* current, u64* position) {
    return text_list_next(static_cast<list_node*>(current), &slab_cache_list, position);
}

void slab_info_stop(text_iterator*, void*) { spinlock_release(&slab_cache_list_lock); }

int slab_info_show(text_iterator* it, void* current) {
    // The list head itself stands for position 0 and is not part of any cache, so it must not go
    // through list_entry.
    if (current == &slab_cache_list)
        text_puts(it, slab_info_header);
    else
        slab_info_line(list_entry(static_cast<list_node*>(current), slab_cache_record, list), it);
    return 0;  // a line that did not fit is rendered again into a larger buffer
}

const text_iterator_ops slab_info_ops = {
    .start = slab_info_start, .stop = slab_info_stop, .next = slab_info_next, .show = slab_info_show};

// Writes name the tunables of a cache ("name limit batch shared"); this allocator keeps none,
// so a well-formed line is refused as unsupported and anything else as malformed. Tuning
// caches is the administrator's.
long slab_info_write(open_file*, const char* user_buffer, u32 count, s64*) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    char text[128];
    // One byte is kept for the terminator, so 127 characters is the longest line.
    if (count >= sizeof text) return -einval;
    if (copy_from_user_space(text, user_buffer, count)) return -efault;
    text[count] = 0;
    if (count && text[count - 1] == '\n') text[--count] = 0;
    char* p = text;
    while (*p && *p != ' ') p++;
    if (p == text || !*p) return -einval;
    *p++ = 0;
    for (int i = 0; i < 3; i++) {
        char* end;
        strtoul(p, &end, 10);
        // Each field needs a number ended by a space or, for the third alone, the end of the line.
        // "sized-64 120 60 8" passes, while "sized-64 120 60" fails at its second number.
        if (end == p || (*end && *end != ' ') || (i < 2 && !*end)) return -einval;
        p = *end ? end + 1 : end;
    }
    if (*p) return -einval;
    bool found = false;
    {
        spinlock_guard g(slab_cache_list_lock);
        // Compares the caches' own names only, so a name that was merged into another cache counts
        // as unknown.
        list_for_each_entry(c, &slab_cache_list, slab_cache_record, list) found |= !strcmp(c->name, text);
    }
    return found ? -eio : -einval;
}

}  // namespace kern
