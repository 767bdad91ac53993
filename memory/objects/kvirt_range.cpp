// Kernel virtual ranges. A released range stays in the tree, marked lazily freed, until enough
// pages have piled up; a purge then flushes every CPU's TLB once and releases them all:
//
//   reserved (0 / owned) -> lazily freed (0x1) -> being purged (0x2) -> out of tree and list
//                                                                    -> freed after a grace period
//
// The search keeps a cache (the node it last reserved and the largest hole it walked past below
// it), so a run of equal requests starts where the previous one ended.
#include "memory/objects/kvirt_range.h"

#include "base/lib/bitmap.h"
#include "base/lib/radix_tree.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/log/kernel_log.h"
#include "memory/space/high_map.h"
#include "memory/objects/kvirt_area.h"
#include "memory/space/mm_assert.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/pagetable.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "x86/paging/fixmap.h"
#include "x86/paging/page_table.h"

namespace kern {

// Hands out page-aligned ranges of kernel address space and edits the page tables behind them.
// Each range sits in a tree for searching and in a list of the same order for stepping to
// neighbours. Users reserve with kvirt_area_find, map, clear the entries, and then free lazily, so
// that a purge can flush before the addresses are reused. Small page-array mappings are cut from
// per-CPU blocks, which are ranges divided by bitmaps, and per-CPU areas are placed from the top
// down. kvirt_range_lock guards the tree, list changes, the search cache and the placement hint.
uptr high_memory_limit = kernel_linear_base + linear_map_cap;
list_node kvirt_range_list = KERN_LIST_HEAD_INIT(kvirt_range_list);
spinlock kvirt_range_lock = SPINLOCK_INIT("kvirt_range_lock");
// Pages in ranges freed but not yet collected by a purge; crossing kvirt_lazy_max_pages starts
// one.
u32 kvirt_lazy_pages;
// Address from which the next congruent placement looks downward. Placements set it, and releasing
// a range that ends higher raises it.
uptr kvirt_percpu_hole;
u8 kvirt_initialized;
KERN_PERCPU(kvirt_block_queue, kvirt_block_queues);
u32 kvirt_purge_flushes;
#if KERN_HOST
void (*kvirt_flush_hook)();
#endif

namespace {

rbtree_root kvirt_range_tree = KERN_RBTREE_ROOT;
rbtree_node* kvirt_free_cache;
// Largest hole passed over below the cached node. A smaller request could fit there, so it makes
// the search start over.
uptr cached_hole_size;
// Start of the latest search. A lower start, or an alignment finer than the cached one, could use
// space that search skipped, so either discards the cache.
uptr cached_start;
uptr cached_alignment;
// Lets one purge run at a time. It is taken before kvirt_range_lock and before the block locks.
spinlock kvirt_purge_lock = SPINLOCK_INIT("kvirt_purge_lock");
spinlock kvirt_block_index_lock = SPINLOCK_INIT("kvirt_block_index_lock");
radix_root kvirt_block_index = KERN_RADIX_ROOT(alloc_atomic);

constexpr allocation_flags reclaim_mask = 0x11ef0;

kvirt_range_record* range_of(rbtree_node* n) { return n ? rbtree_entry(n, kvirt_range_record, tree) : nullptr; }
// Needs a power of two. Near the top of the address space the result can wrap to a small value, so
// kvirt_area_find tests for overflow afterwards.
uptr align_up(uptr a, uptr align) { return (a + align - 1) & ~(align - 1); }
uptr align_down(uptr a, uptr align) { return a & ~(align - 1); }
bool is_power_of_two(uptr a) { return a && !(a & (a - 1)); }

kvirt_range_record* list_next_range(kvirt_range_record* r) {
    return r->list.next == &kvirt_range_list ? nullptr : list_entry(r->list.next, kvirt_range_record, list);
}

// A host build can put a hook in place of the real flush; the counter goes up either way.
void flush_all_cpus() {
    __atomic_fetch_add(&kvirt_purge_flushes, 1, __ATOMIC_RELAXED);
#if KERN_HOST
    if (kvirt_flush_hook) return kvirt_flush_hook();
#endif
    tlb_flush_all_cpus();
}

}  // namespace

// The persistent map's window sits right above the range, two unmapped pages between.
uptr kvirt_range_start() { return high_memory_limit + kvirt_gap; }
uptr kvirt_range_end() { return high_map_base - 8192; }

// Reserves the first fitting stretch the search meets at or above vstart and ending by vend.
// Returns an error pointer on failure: -enomem without memory for the record, -ebusy without
// space.
kvirt_range_record* kvirt_area_find(uptr size, uptr alignment, uptr vstart, uptr vend, allocation_flags flags) {
    mm_assert(size && !(size & 0xfff) && is_power_of_two(alignment));
    // Allocated before the spinlock is taken, because the allocation can sleep.
    auto* r = static_cast<kvirt_range_record*>(sized_alloc(sizeof(kvirt_range_record), flags & reclaim_mask));
    if (!r) return err_ptr<kvirt_range_record>(-enomem);
    bool purged = false;
    for (;;) {
        spinlock_acquire(&kvirt_range_lock);
        if (!kvirt_free_cache || size < cached_hole_size || vstart < cached_start || alignment < cached_alignment) {
            kvirt_free_cache = nullptr;
            cached_hole_size = 0;
        }
        cached_start = vstart;
        cached_alignment = alignment;
        uptr addr = 0;
        kvirt_range_record* first = nullptr;
        bool overflow = false;
        if (kvirt_free_cache) {
            // Resumes right after the cached node. If that lies below vstart the cache is of no
            // use, and the tree is searched instead.
            first = range_of(kvirt_free_cache);
            addr = align_up(first->end, alignment);
            if (addr < vstart) {
                kvirt_free_cache = nullptr;
                cached_hole_size = 0;
                first = nullptr;
            } else if (addr + size < addr) {
                overflow = true;
            }
        }
        if (!kvirt_free_cache && !overflow) {
            addr = align_up(vstart, alignment);
            if (addr + size < addr) overflow = true;
            // Finds the lowest range that does not end below addr. One that covers or touches addr
            // ends the descent, since nothing lower can matter.
            for (rbtree_node* n = kvirt_range_tree.node; n && !overflow;) {
                kvirt_range_record* t = range_of(n);
                if (t->end >= addr) {
                    first = t;
                    if (t->start <= addr) break;
                    n = n->left;
                } else {
                    n = n->right;
                }
            }
        }
        // Walk from the starting point until a hole holds the request.
        while (!overflow && first && addr + size > first->start && addr + size <= vend) {
            // Each turn skips a hole that is too small and remembers the largest. With ranges
            // 0x1000-0x3000 and 0x4000-0x6000, a request for 0x2000 bytes from 0x1000 moves to
            // 0x3000, finds only 0x1000 bytes there, and ends at 0x6000 with cached_hole_size
            // 0x1000.
            if (addr + cached_hole_size < first->start) cached_hole_size = first->start - addr;
            addr = align_up(first->end, alignment);
            if (addr + size - 1 < addr) {
                overflow = true;
                break;
            }
            first = list_next_range(first);
        }
        // The last test rejects a sum that wrapped, which would otherwise look smaller than vend.
        if (!overflow && addr + size <= vend && addr + size > addr) {
            r->start = addr;
            r->end = addr + size;
            r->flags = 0;
            r->owner = nullptr;
            // Inserted under the same lock hold as the search, so no other request can take the
            // hole in between.
            kvirt_range_insert(r);
            kvirt_free_cache = &r->tree;
            spinlock_release(&kvirt_range_lock);
            return r;
        }
        spinlock_release(&kvirt_range_lock);
        // Lazily freed ranges still occupy addresses, so one purge and a second search come before
        // giving up. The lock is dropped first because the purge takes it.
        if (!purged) {
            purged = true;
            kvirt_purge_lazy();
            continue;
        }
        if (log_ratelimit(__func__))
            log_printf(KERN_WARNING "kernel virtual range: no space for %u bytes\n", unsigned(size));
        object_free(r);
        return err_ptr<kvirt_range_record>(-ebusy);
    }
}

// The caller holds kvirt_range_lock. Ranges must not overlap, so comparing one start with one end
// decides the side, and the assertion stops an overlapping insert.
void kvirt_range_insert(kvirt_range_record* r) {
    rbtree_node** link = &kvirt_range_tree.node;
    rbtree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        kvirt_range_record* t = range_of(parent);
        if (r->start < t->end) {
            mm_assert(r->end <= t->start);
            link = &parent->left;
        } else {
            link = &parent->right;
        }
    }
    rbtree_link_node(&r->tree, parent, link);
    rbtree_insert_fixup(&r->tree, &kvirt_range_tree);
    // The tree predecessor gives the list position without a scan; with none, the range becomes
    // the first.
    rbtree_node* prev = rbtree_prev(&r->tree);
    list_add(&r->list, prev ? &range_of(prev)->list : &kvirt_range_list);
}

// The caller holds kvirt_range_lock. The addresses can be handed out again at once, so mappings in
// them must have been cleared and flushed before.
void kvirt_range_release(kvirt_range_record* r) {
    mm_assert(!rbtree_node_is_clear(&r->tree));
    if (kvirt_free_cache) {
        // The cache must neither point at the erased node nor skip the new hole. Releasing a range
        // at or below the cached node moves the cache to the predecessor, which has to be read
        // before the erase; a range wholly below the cached start just drops the cache.
        if (r->end < cached_start) {
            kvirt_free_cache = nullptr;
        } else if (r->start <= range_of(kvirt_free_cache)->start) {
            kvirt_free_cache = rbtree_prev(&r->tree);
        }
    }
    rbtree_erase(&r->tree, &kvirt_range_tree);
    rbtree_clear_node(&r->tree);
    // Readers inside the list may still step past: the forward link stays.
    list_unlink(&r->list);
    if (r->end > kvirt_range_start() && r->end <= kvirt_range_end() && r->end > kvirt_percpu_hole)
        kvirt_percpu_hole = r->end;
    // The purge walks the list under RCU without the range lock, so the record has to outlive such
    // readers.
    rcu_defer_free(&r->rcu, offsetof(kvirt_range_record, rcu));
}

// Matches a start address only; an address in the middle of a range gives null. The lock is gone
// on return, so the record is usable only as long as nobody releases the range.
kvirt_range_record* kvirt_range_lookup(uptr address) {
    spinlock_guard g(kvirt_range_lock);
    for (rbtree_node* n = kvirt_range_tree.node; n;) {
        kvirt_range_record* t = range_of(n);
        if (address < t->start)
            n = n->left;
        else if (address >= t->end)
            n = n->right;
        else
            return t->start == address ? t : nullptr;
    }
    return nullptr;
}

u32 kvirt_lazy_max_pages() {
    // The limit follows the bit length of the CPU count: 1 CPU gives 8192 pages (32 MiB), 4 CPUs
    // give 3 * 8192 = 24576 pages (96 MiB).
    u32 n = u32(__builtin_popcount(cpu_online_word & 0xf));
    if (n == 0) n = 1;
    return bit_length(n) * 8192;
}

// Purges nothing itself: it lifts the counter past the limit so that the next lazy free tries to.
void kvirt_lazy_force_purge() { __atomic_store_n(&kvirt_lazy_pages, kvirt_lazy_max_pages() + 1, __ATOMIC_RELAXED); }

// Callers clear the page entries first, as a purge may collect the range once the flag is set. No
// TLB is flushed here, so many ranges can share one flush.
void kvirt_range_free_lazy(kvirt_range_record* r) {
    __atomic_fetch_or(&r->flags, kvirt_lazy_flag, __ATOMIC_RELEASE);
    u32 n = __atomic_add_fetch(&kvirt_lazy_pages, u32((r->end - r->start) >> 12), __ATOMIC_SEQ_CST);
    if (n > kvirt_lazy_max_pages()) {
        // An empty span, start above end, which the first collected range replaces.
        uptr start = ~uptr(0), end = 0;
        kvirt_purge_lazy_core(&start, &end, false, false);
    }
}

// sync also gives back fragmented blocks, and force_flush flushes even when no range was
// collected. The span at start and end is only ever widened.
void kvirt_purge_lazy_core(uptr* start, uptr* end, bool sync, bool force_flush) {
    if (sync || force_flush) {
        spinlock_acquire(&kvirt_purge_lock);
    } else if (!spinlock_try_acquire(&kvirt_purge_lock)) {
        return;  // the purge that runs takes these pages too
    }
    // Blocks freed here pass through kvirt_range_free_lazy, which may want to purge again. Its
    // try-lock fails because this call holds the lock, and the walk below collects their ranges.
    if (sync)
        for (int cpu = 0; cpu < max_cpus; cpu++) kvirt_blocks_purge_fragmented(cpu);
    list_node purge;
    list_init(&purge);
    u32 n = 0;
    rcu_reader_enter();
    for (list_node* p = __atomic_load_n(&kvirt_range_list.next, __ATOMIC_ACQUIRE); p != &kvirt_range_list;
         p = __atomic_load_n(&p->next, __ATOMIC_ACQUIRE)) {
        kvirt_range_record* r = list_entry(p, kvirt_range_record, list);
        if (!(__atomic_load_n(&r->flags, __ATOMIC_ACQUIRE) & kvirt_lazy_flag)) continue;
        if (r->start < *start) *start = r->start;
        if (r->end > *end) *end = r->end;
        n += u32((r->end - r->start) >> 12);
        // The separate purge link leaves the list link alone, so the walk can go on from this
        // record.
        list_add_tail(&r->purge, &purge);
        __atomic_store_n(&r->flags, (r->flags & ~kvirt_lazy_flag) | kvirt_purging_flag, __ATOMIC_RELEASE);
    }
    rcu_reader_exit();
    if (n) __atomic_sub_fetch(&kvirt_lazy_pages, n, __ATOMIC_SEQ_CST);
    // One whole flush serves every collected range: the span only tells the caller what went.
    if (n || force_flush) flush_all_cpus();
    // Released only after the flush: before it, a CPU could still reach the old pages through
    // addresses already given to a new owner.
    if (n) {
        spinlock_guard g(kvirt_range_lock);
        list_for_each_safe(p, tmp, &purge) kvirt_range_release(list_entry(p, kvirt_range_record, purge));
    }
    spinlock_release(&kvirt_purge_lock);
}

void kvirt_purge_lazy() {
    uptr start = ~uptr(0), end = 0;
    kvirt_purge_lazy_core(&start, &end, true, false);
}

// Covers lazily freed ranges and also dirty pages in blocks still queued. Those blocks are not
// lazily freed, so finding a dirty run forces the flush.
void kvirt_flush_lazy_aliases() {
    // Until kvirt_startup has run, the queues are not set up and must not be walked.
    if (!__atomic_load_n(&kvirt_initialized, __ATOMIC_ACQUIRE)) return;
    uptr start = ~uptr(0), end = 0;
    bool flush = false;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        kvirt_block_queue* q = per_cpu_ptr(&kvirt_block_queues, cpu);
        rcu_reader_enter();
        list_for_each_entry(b, &q->free, kvirt_block_record, free_list) {
            spinlock_guard g(b->lock);
            // Steps from one run of dirty pages to the next. Dirty bits 3 to 5 give i = 3 and j =
            // 6, so the span grows to cover block offsets 0x3000 up to 0x6000.
            for (u32 i = bitmap_next_set(b->dirty_map, kvirt_block_pages, 0); i < kvirt_block_pages;) {
                u32 j = bitmap_next_zero(b->dirty_map, kvirt_block_pages, i);
                uptr s = b->range->start + 4096 * i, e = b->range->start + 4096 * j;
                if (s < start) start = s;
                if (e > end) end = e;
                flush = true;
                if (j >= kvirt_block_pages) break;
                i = bitmap_next_set(b->dirty_map, kvirt_block_pages, j);
            }
        }
        rcu_reader_exit();
    }
    kvirt_purge_lazy_core(&start, &end, true, flush);
}

// Per-CPU blocks.

namespace {

// Blocks are aligned to their own size, so all addresses in one block give the same number.
unsigned long block_number(uptr address) {
    return (address - align_down(kvirt_range_start(), kvirt_block_bytes)) / kvirt_block_bytes;
}

// Smallest power of two that holds count: 4 pages give order 2, while 5 pages give order 3 and use
// 8.
unsigned order_for(u32 count) { return count <= 1 ? 0 : bit_length(count - 1); }

kvirt_block_record* block_new() {
    auto* b = static_cast<kvirt_block_record*>(sized_alloc(sizeof(kvirt_block_record), alloc_kernel | alloc_zero));
    if (!b) return err_ptr<kvirt_block_record>(-enomem);
    kvirt_range_record* r =
        kvirt_area_find(kvirt_block_bytes, kvirt_block_bytes, kvirt_range_start(), kvirt_range_end(), alloc_kernel);
    if (is_err(r)) {
        object_free(b);
        return err_ptr<kvirt_block_record>(ptr_err(r));
    }
    if (radix_preload(alloc_kernel)) {
        // Nothing was mapped in the range yet, so it is released directly, with no lazy stage or
        // flush.
        object_free(b);
        spinlock_guard g(kvirt_range_lock);
        kvirt_range_release(r);
        return err_ptr<kvirt_block_record>(-enomem);
    }
    spinlock_init(&b->lock, "kvirt_block");
    b->range = r;
    b->free = kvirt_block_pages;
    b->dirty = 0;
    {
        // Indexed before it is queued: once pages can be allocated from the block, block_unmap
        // must be able to find it.
        spinlock_guard g(kvirt_block_index_lock);
        int err = radix_insert(&kvirt_block_index, block_number(r->start), b);
        mm_assert(err == 0);  // the preload guarantees room
    }
    kvirt_block_queue* q = this_cpu_ptr(&kvirt_block_queues);
    b->queue = q;
    {
        spinlock_guard g(q->lock);
        list_add(&b->free_list, &q->free);
    }
    radix_preload_end();
    return b;
}

// Takes pages from one of this CPU's blocks, and when none has room adds a block and tries again.
// Returns 0 when no block can be made.
uptr block_alloc(u32 count) {
    unsigned order = order_for(count);
    u32 need = 1u << order;
    for (;;) {
        uptr addr = 0;
        bool purge = false;
        rcu_reader_enter();
        // Preemption stays off so that cpu and q describe the same CPU for the whole walk; the
        // purge below uses the saved number.
        preempt_disable();
        int cpu = this_cpu_id();
        kvirt_block_queue* q = this_cpu_ptr(&kvirt_block_queues);
        list_for_each_entry(b, &q->free, kvirt_block_record, free_list) {
            spinlock_guard g(b->lock);
            if (b->free < need) continue;
            int i = bitmap_region_find_free(b->alloc_map, kvirt_block_pages, int(order));
            if (i < 0) {
                // No page of the block is in use; the rest is dirty and the free pages do not fit
                // this order, so the block is worth purging.
                if (b->free + b->dirty == kvirt_block_pages) purge = true;
                continue;
            }
            addr = b->range->start + 4096 * uptr(i);
            // Unmapped pages become dirty, not free, so this count never rises again during the
            // block's life.
            b->free -= need;
            // A block with nothing left leaves the queue, and block_unmap still reaches it through
            // the index. The queue lock nests inside the block lock.
            if (b->free == 0) {
                spinlock_guard qg(q->lock);
                list_unlink(&b->free_list);
            }
            break;
        }
        preempt_enable();
        rcu_reader_exit();
        if (purge) kvirt_blocks_purge_fragmented(cpu);
        if (addr) return addr;
        if (is_err(block_new())) return 0;
    }
}

// Clears the entries and marks the pages dirty, which keeps their addresses out of use until the
// block is purged. count must be the one used for the allocation, since the order comes from it.
void block_unmap(uptr address, u32 count) {
    unsigned order = order_for(count);
    rcu_reader_enter();
    auto* b = static_cast<kvirt_block_record*>(radix_lookup(&kvirt_block_index, block_number(address)));
    rcu_reader_exit();
    mm_assert(b);
    kvirt_unmap_range(address, address + uptr(count) * 4096);
    spinlock_acquire(&b->lock);
    int err = bitmap_region_claim(b->dirty_map, u32((address & (kvirt_block_bytes - 1)) >> 12), int(order));
    mm_assert(err == 0);
    // Counts the rounded size, as block_alloc did: unmapping 5 pages makes 8 dirty.
    b->dirty += 1u << order;
    // All pages were handed out and given back, so the block goes away. It left the queue when
    // free reached 0.
    if (b->dirty == kvirt_block_pages) {
        mm_assert(b->free == 0);
        spinlock_release(&b->lock);
        kvirt_block_free(b);
        return;
    }
    spinlock_release(&b->lock);
}

}  // namespace

// The caller has already taken the block off its queue. The index entry goes first, while b->range
// can still be read; after the lazy free the range belongs to the purge. The record itself waits
// for RCU readers of the queue and index.
void kvirt_block_free(kvirt_block_record* b) {
    {
        spinlock_guard g(kvirt_block_index_lock);
        void* old = radix_delete(&kvirt_block_index, block_number(b->range->start));
        mm_assert(old == b);
    }
    kvirt_range_free_lazy(b->range);
    rcu_defer_free(&b->rcu, offsetof(kvirt_block_record, rcu));
}

void kvirt_blocks_purge_fragmented(int cpu) {
    list_node purge;
    list_init(&purge);
    kvirt_block_queue* q = per_cpu_ptr(&kvirt_block_queues, cpu);
    rcu_reader_enter();
    list_for_each_entry(b, &q->free, kvirt_block_record, free_list) {
        // A look without the lock, repeated under it because the counts may have changed.
        if (!(b->free + b->dirty == kvirt_block_pages && b->dirty != kvirt_block_pages)) continue;
        spinlock_acquire(&b->lock);
        if (b->free + b->dirty == kvirt_block_pages && b->dirty != kvirt_block_pages) {
            // Makes the block look full and wholly dirty, so a concurrent block_alloc skips it and
            // no second purge selects it.
            b->free = 0;
            b->dirty = kvirt_block_pages;
            bitmap_fill(b->alloc_map, kvirt_block_pages);
            bitmap_fill(b->dirty_map, kvirt_block_pages);
            {
                spinlock_guard qg(q->lock);
                list_unlink(&b->free_list);
            }
            list_add_tail(&b->purge, &purge);
        }
        spinlock_release(&b->lock);
    }
    rcu_reader_exit();
    list_for_each_safe(p, tmp, &purge) kvirt_block_free(list_entry(p, kvirt_block_record, purge));
}

// Up to kvirt_block_max_pages pages come from a per-CPU block; larger requests get a range of
// their own. count must be at least 1, and the pages stay the caller's.
void* kvirt_map_ram(page_record** pages, u32 count, int node, u64 protection) {
    (void)node;
    uptr size = uptr(count) * 4096;
    uptr addr;
    if (count <= kvirt_block_max_pages) {
        addr = block_alloc(count);
        if (!addr) return nullptr;
    } else {
        kvirt_range_record* r = kvirt_area_find(size, 4096, kvirt_range_start(), kvirt_range_end(), alloc_kernel);
        if (is_err(r)) return nullptr;
        addr = r->start;
    }
    if (kvirt_map_range(addr, addr + size, protection, pages) < 0) {
        // Also undoes a partial mapping, since empty entries are passed over when the range is
        // cleared.
        kvirt_unmap_ram(reinterpret_cast<void*>(addr), count);
        return nullptr;
    }
    return reinterpret_cast<void*>(addr);
}

// count must match the mapping call: it chooses between block and range and, for a block, sets the
// order.
void kvirt_unmap_ram(const void* address, u32 count) {
    uptr a = uptr(address);
    mm_assert(a && kvirt_range_contains(a) && !(a & 0xfff));
    if (count <= kvirt_block_max_pages) {
        block_unmap(a, count);
        return;
    }
    kvirt_range_record* r = kvirt_range_lookup(a);
    mm_assert(r);
    kvirt_unmap_range(r->start, r->end);
    kvirt_range_free_lazy(r);
}

// Congruent placement.

namespace {

// The ranges around `address` (by end); false for an empty tree.
bool kvirt_range_neighbours(uptr address, kvirt_range_record** pnext, kvirt_range_record** pprev) {
    // The caller holds kvirt_range_lock. With ranges 0x1000-0x3000 and 0x5000-0x6000, address
    // 0x4000 gives the second as next and the first as previous.
    rbtree_node* n = kvirt_range_tree.node;
    kvirt_range_record* r = nullptr;
    while (n) {
        r = range_of(n);
        if (address < r->end)
            n = n->left;
        else if (address > r->end)
            n = n->right;
        else
            break;
    }
    if (!r) return false;
    if (r->end > address) {
        *pnext = r;
        *pprev = range_of(rbtree_prev(&r->tree));
    } else {
        *pprev = r;
        *pnext = range_of(rbtree_next(&r->tree));
    }
    return true;
}

// Gives the highest aligned address at or below the start of *pnext, or below the window's end
// when there is none. Aligning down can land lower than the end of *pprev, so the pair then moves
// down. The caller still has to test the new *pnext against its area.
uptr kvirt_range_top_below(kvirt_range_record** pnext, kvirt_range_record** pprev, uptr align) {
    uptr top = align_down(kvirt_range_end(), align);
    if (*pnext) top = align_down((*pnext)->start < top ? (*pnext)->start : top, align);
    while (*pprev && (*pprev)->end > top) {
        *pnext = *pprev;
        *pprev = range_of(rbtree_prev(&(*pnext)->tree));
    }
    return top;
}

}  // namespace

// Finds one base at which each area fits at base + offsets[i], so the distances between areas stay
// exactly as given. Offsets and sizes are whole pages, and the areas must not overlap each other.
// Returns null when memory or space runs out.
kernel_virtual_area_record** kvirt_percpu_areas_get(const uptr* offsets, const uptr* sizes, int nr, uptr align) {
    mm_assert(nr > 0 && is_power_of_two(align) && !(align & 0xfff));
    int last = 0;
    for (int i = 0; i < nr; i++) {
        mm_assert(!(offsets[i] & 0xfff) && !(sizes[i] & 0xfff));
        if (offsets[i] > offsets[last]) last = i;
        for (int j = 0; j < nr; j++)
            mm_assert(i == j || offsets[i] + sizes[i] <= offsets[j] || offsets[j] + sizes[j] <= offsets[i]);
    }
    // As the areas do not overlap, the one with the highest offset also ends last, so this is the
    // length of the whole placement.
    uptr last_end = offsets[last] + sizes[last];
    uptr low = align_up(kvirt_range_start(), align), high = align_down(kvirt_range_end(), align);
    if (high < low || high - low < last_end) {
        log_printf(KERN_WARNING "kernel virtual range: per-CPU placement of %#x bytes cannot fit\n",
                   unsigned(last_end));
        return nullptr;
    }
    // All records are made before the spinlock is taken, so nothing has to be allocated under it.
    auto** ranges = static_cast<kvirt_range_record**>(sized_alloc(sizeof(void*) * nr, 0x80d0));
    auto** areas = static_cast<kernel_virtual_area_record**>(sized_alloc(sizeof(void*) * nr, 0x80d0));
    bool ok = ranges && areas;
    for (int i = 0; ok && i < nr; i++) {
        ranges[i] = static_cast<kvirt_range_record*>(sized_alloc(sizeof(kvirt_range_record), 0x80d0));
        areas[i] = static_cast<kernel_virtual_area_record*>(sized_alloc(sizeof(kernel_virtual_area_record), 0x80d0));
        ok = ranges[i] && areas[i];
    }
    // Used only while none of these ranges has entered the tree, so freeing memory is enough.
    auto undo = [&]() {
        for (int i = 0; i < nr; i++) {
            if (ranges) object_free(ranges[i]);
            if (areas) object_free(areas[i]);
        }
        object_free(ranges);
        object_free(areas);
        return nullptr;
    };
    if (!ok) return undo();
    bool purged = false;
retry:
    spinlock_acquire(&kvirt_range_lock);
    // area is the one being checked, term the one that last moved the base. The base is final when
    // the check comes round to term again.
    int area = last, term = last;
    uptr start = offsets[area], end = start + sizes[area];
    kvirt_range_record *next = nullptr, *prev = nullptr;
    uptr base;
    if (!kvirt_range_neighbours(kvirt_percpu_hole, &next, &prev)) {
        base = high - last_end;
    } else {
        base = kvirt_range_top_below(&next, &prev, align) - end;
        for (;;) {
            // The base fell below the window (unsigned, so a wrap counts as below).
            if (base + last_end < low + last_end) {
                // One purge is tried before failing. The positions are then worked out afresh,
                // because the tree may have changed.
                spinlock_release(&kvirt_range_lock);
                if (!purged) {
                    purged = true;
                    kvirt_purge_lazy();
                    goto retry;
                }
                return undo();
            }
            // The area runs into the range above it, so the base drops until it ends below that
            // range. The other areas must then be checked again.
            if (next && next->start < base + end) {
                base = kvirt_range_top_below(&next, &prev, align) - end;
                term = area;
                continue;
            }
            // The area reaches down into the range below, so the base moves under that range.
            if (prev && prev->end > base + start) {
                next = prev;
                prev = range_of(rbtree_prev(&next->tree));
                base = kvirt_range_top_below(&next, &prev, align) - end;
                term = area;
                continue;
            }
            // With 3 areas and the highest at index 2, the order is 2, 1, 0 and then done. If area
            // 1 moves the base, it is checked again, and 0 and 2 must pass too.
            area = (area + nr - 1) % nr;
            if (area == term) break;
            start = offsets[area];
            end = start + sizes[area];
            next = prev = nullptr;
            kvirt_range_neighbours(base + end, &next, &prev);
        }
    }
    // Still the same lock hold, so the holes just checked cannot be taken.
    for (int i = 0; i < nr; i++) {
        ranges[i]->start = base + offsets[i];
        ranges[i]->end = ranges[i]->start + sizes[i];
        ranges[i]->flags = 0;
        kvirt_range_insert(ranges[i]);
    }
    kvirt_percpu_hole = base + offsets[last];
    spinlock_release(&kvirt_range_lock);
    // Until the owned flag is set, kvirt_area_lookup returns null for these ranges.
    for (int i = 0; i < nr; i++) {
        kernel_virtual_area_record* a = areas[i];
        a->flags = kvirt_area_allocated;
        a->address = ranges[i]->start;
        a->size = u32(ranges[i]->end - ranges[i]->start);
        a->caller = reinterpret_cast<const void*>(&kvirt_percpu_areas_get);
        ranges[i]->owner = a;
        __atomic_fetch_or(&ranges[i]->flags, kvirt_owned_flag, __ATOMIC_RELEASE);
        kvirt_list_insert(a);
    }
    object_free(ranges);
    return areas;
}

// Frees the pointer array as well, so areas must be the array that kvirt_percpu_areas_get
// returned.
void kvirt_percpu_areas_free(kernel_virtual_area_record** areas, int count) {
    for (int i = 0; i < count; i++) kvirt_area_free(areas[i]);
    object_free(areas);
}

// Page tables. The range lies in the kernel gigabyte, whose one middle table every address
// space shares, so a new last-level table is seen everywhere at once.

namespace {

// One middle entry covers 2 MiB: an address 0x600000 above kernel_linear_base uses entry 3.
u64* middle_entry(uptr a) { return &kernel_middle_table()[(a - kernel_linear_base) >> 21]; }
// The low 12 bits must match one pattern, bit 2 aside, and bits 44 to 63 must be zero.
bool middle_well_formed(u64 e) { return (u32(e) & 0xffb) == 0x63 && !(u32(e >> 32) & ~0xfffu); }

}  // namespace

// Returns the number of pages mapped. On an error the entries written so far stay, so the caller
// has to clear the range.
int kvirt_map_range(uptr start, uptr end, u64 protection, page_record** pages) {
    mm_assert(start < end && start >= kernel_linear_base);
    u64 prot = pte_mask_prot(protection);
    int n = 0;
    for (uptr a = start; a < end; a += 4096) {
        u64* m = middle_entry(a);
        if (!pte_read(m) && pagetable_kernel_entry_table_alloc(m, a)) return -enomem;
        u64* e = &table_of(pte_read(m))[(a >> 12) & 511];
        // An occupied entry is refused, not overwritten, as it means the address is still in use.
        if (pte_read(e)) {
            log_printf(KERN_WARNING "kernel virtual map: entry of %#x in use\n", unsigned(a));
            return -enomem;
        }
        page_record* p = pages[n];
        if (!p) {
            log_printf(KERN_WARNING "kernel virtual map: no page for %#x\n", unsigned(a));
            return -enomem;
        }
        pte_store(e, pte_make(page_to_pfn(p), prot));
        n++;
    }
    return n;
}

// Like kvirt_map_range, but for consecutive physical addresses that need no page record; success
// is 0 instead of a count.
int kvirt_map_physical_range(uptr start, uptr end, u64 physical, u64 protection) {
    mm_assert(start < end && start >= kernel_linear_base && !(start & 0xfff) && !(physical & 0xfff));
    u64 prot = pte_mask_prot(protection);
    for (uptr a = start; a < end; a += 4096, physical += 4096) {
        u64* m = middle_entry(a);
        if (!pte_read(m) && pagetable_kernel_entry_table_alloc(m, a)) return -enomem;
        u64* e = &table_of(pte_read(m))[(a >> 12) & 511];
        if (pte_read(e)) {
            log_printf(KERN_WARNING "kernel virtual map: entry of %#x in use\n", unsigned(a));
            return -enomem;
        }
        pte_store(e, pte_make(physical >> 12, prot));
    }
    return 0;
}

int kvirt_map_kernel_range(uptr address, uptr size, u64 protection, page_record** pages) {
    int n = kvirt_map_range(address, address + size, protection, pages);
    return n < 0 ? n : 0;
}

// Clears entries only: pages are not freed and TLBs are not flushed. A partly mapped range may be
// given.
void kvirt_unmap_range(uptr start, uptr end) {
    mm_assert(start < end && start >= kernel_linear_base);
    for (uptr a = start; a < end;) {
        // End of the current 2 MiB piece, which is one last-level table. At the top of the address
        // space the sum wraps to 0 and is replaced by end.
        uptr next = (a + span_2m) & ~(span_2m - 1);
        if (next > end || next == 0) next = end;
        u64* m = middle_entry(a);
        u64 me = pte_read(m);
        if (!me) {
            a = next;
            continue;
        }
        // A malformed middle entry is not followed; its whole piece is skipped.
        if (!middle_well_formed(me)) {
            pagetable_middle_clear_bad(m);
            a = next;
            continue;
        }
        u64* t = table_of(me);
        for (; a < next; a += 4096) {
            u64 old = pte_take(&t[(a >> 12) & 511]);
            if (old && !(old & (pte_present | pte_prot_none)))
                log_printf(KERN_WARNING "kernel virtual unmap: bad entry %#llx at %#x\n",
                           static_cast<unsigned long long>(old), unsigned(a));
        }
    }
}

void kvirt_unmap_kernel_range(uptr address, uptr size) { kvirt_unmap_range(address, address + size); }

void kvirt_unmap_kernel_range_flush(uptr address, uptr size) {
    kvirt_unmap_range(address, address + size);
    tlb_flush_all_cpus();
}

// Walks the tables by hand. Gives null below the kernel base, without a table, for a large
// mapping, for an absent entry and for a frame at or beyond page_frame_limit.
page_record* kvirt_to_page(const void* address) {
    uptr a = uptr(address);
    if (a < kernel_linear_base) return nullptr;
    u64 me = pte_read(middle_entry(a));
    if (!u32(me) || (me & pte_large)) return nullptr;
    u64 e = pte_read(&table_of(me)[(a >> 12) & 511]);
    if (!(e & (pte_present | pte_prot_none))) return nullptr;
    u64 frame = pte_frame(e);
    return frame < page_frame_limit ? pfn_to_page(u32(frame)) : nullptr;
}

u32 kvirt_to_frame(const void* address) {
    page_record* p = kvirt_to_page(address);
    return p ? page_to_pfn(p) : 0;
}

// Must run for a CPU before its queue is walked or a block is added to it.
void kvirt_cpu_prepare(int cpu) {
    kvirt_block_queue* q = per_cpu_ptr(&kvirt_block_queues, cpu);
    spinlock_init(&q->lock, "kvirt_block_queue");
    list_init(&q->free);
}

#if KERN_HOST
// Forgets all ranges, areas and blocks without freeing their records.
void kvirt_host_reset() {
    kvirt_range_tree.node = nullptr;
    list_init(&kvirt_range_list);
    kvirt_free_cache = nullptr;
    cached_hole_size = cached_start = cached_alignment = 0;
    kvirt_lazy_pages = 0;
    kvirt_percpu_hole = 0;
    kvirt_initialized = 0;
    kvirt_list_head = nullptr;
    radix_root_init(&kvirt_block_index, alloc_atomic);
    for (uptr a = kvirt_range_start() & ~(span_2m - 1); a < kvirt_range_end(); a += span_2m)
        kernel_middle_table()[(a - kernel_linear_base) >> 21] = 0;
}
#endif

void kvirt_startup() {
    for (int cpu = 0; cpu < max_cpus; cpu++) kvirt_cpu_prepare(cpu);
    // Placements search downward from the top of the range.
    if (!kvirt_percpu_hole) kvirt_percpu_hole = kvirt_range_end();
    // Stored last with release order, so whoever sees the flag also sees prepared queues.
    __atomic_store_n(&kvirt_initialized, 1, __ATOMIC_RELEASE);
}

}  // namespace kern
