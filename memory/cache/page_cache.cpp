// The page cache: lock-free lookups, insertion and removal, the page lock and the write-back
// end, and the write-out and wait routines over a mapping.
#include "memory/groups/memgroup.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/page_cache_trace.h"
#include "memory/cache/writeout_commit.h"
#include "memory/reclaim/lru.h"

#include "base/assertion.h"
#include "base/block/block_layer.h"
#include "base/hw.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/process/task_record.h"
#include "memory/cache/dirty_limits.h"
#include "memory/cache/dirty_throttle.h"
#include "core/log/warn.h"
#include "memory/pages/page_alloc.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/wait.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/inode.h"
#include "vfs/writeback/backing_device.h"
#include "vfs/writeback/writeback_events.h"

namespace kern {

namespace {

inline bool entry_is_page(const void* e) { return e && !(reinterpret_cast<uptr>(e) & 3); }

// Raises the count only from a non-zero value: a page whose count reached zero is being freed.
bool page_ref_get_unless_zero(page_record* p) {
    u32 c = __atomic_load_n(&p->ref_count, __ATOMIC_RELAXED);
    while (c) {
        if (__atomic_compare_exchange_n(&p->ref_count, &c, c + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

// Steps 3-5 of a lock-free read of one slot: the page with a reference, a value entry, null,
// or the retry marker (the caller reads the slot again).
void* const slot_retry = reinterpret_cast<void*>(1);
__attribute__((always_inline)) inline void* slot_take(void** slot) {
    void* e = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!e)
        return nullptr;
    if (radix_is_retry_entry(e))
        return slot_retry;
    if (radix_is_value_entry(e))
        return e;
    page_record* p = static_cast<page_record*>(e);
    if (!page_ref_get_unless_zero(p))
        return slot_retry;
    if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) != p) {
        page_ref_drop(p);
        return slot_retry;
    }
    return p;
}

[[noreturn]] void page_cache_fatal(const char* what, const page_record* p) {
    panic_halt("page cache: %s (page %p)\n", what, static_cast<const void*>(p));
}

}  // namespace

void file_mapping_init(file_mapping_record* m, inode_record* owner, allocation_flags flags,
                       const file_mapping_operation_table* ops) {
    m->owner = owner;
    radix_root_init(&m->pages, alloc_atomic);
    spinlock_init(&m->tree_lock, "page_tree");
    m->writable_region_count = 0;
    m->region_index = {nullptr, 1, 1};
    list_init(&m->nonlinear_regions);
    mutex_init(&m->region_mutex);
    m->page_count = 0;
    m->writeback_cursor = 0;
    m->ops = ops;
    m->flags = flags & mapping_alloc_mask;
    m->backing_device = nullptr;
    spinlock_init(&m->private_lock, "mapping_private");
    list_init(&m->private_list);
    m->associated_mapping = nullptr;
}

page_record* page_cache_find(file_mapping_record* m, u32 index) {
    rcu_reader_enter();
    void* r;
    for (;;) {
        void** slot = radix_lookup_slot(&m->pages, index);
        if (!slot) {
            r = nullptr;
            break;
        }
        r = slot_take(slot);
        if (r != slot_retry)
            break;
    }
    rcu_reader_exit();
    return static_cast<page_record*>(r);
}

page_record* page_cache_find_locked(file_mapping_record* m, u32 index) {
    for (;;) {
        page_record* p = page_cache_find(m, index);
        if (!entry_is_page(p))
            return p;
        page_lock(p);
        if (page_mapping(p) == m && p->index == index)
            return p;
        // Cut off the file meanwhile.
        page_unlock_and_wake(p);
        page_ref_drop(p);
    }
}

namespace {

// The batch walks: gang lookups give the candidate indexes, each slot is then read with the
// lock-free protocol (a failed read of a slot reads the same slot again).
enum class walk_kind { plain, tagged, contiguous };

u32 batch_walk(file_mapping_record* m, u32* first, u32 max, page_record** out, walk_kind kind, u32 tag) {
    if (max == 0)
        return 0;
    // A write-out's collection asks for 32 pages at a time: one walk from the root for them.
    constexpr u32 chunk = 32;
    void** slots[chunk];
    unsigned long indexes[chunk];
    u32 got = 0;
    unsigned long next = *first;
    rcu_reader_enter();
    while (got < max) {
        u32 want = max - got < chunk ? max - got : chunk;
        u32 n = radix_gang_lookup_slots(&m->pages, slots, indexes, next, want,
                                        kind == walk_kind::tagged ? tag : radix_tag_count);
        if (n == 0)
            break;
        bool stop = false;
        for (u32 i = 0; i < n && !stop; ++i) {
            if (kind == walk_kind::contiguous && indexes[i] != next) {
                stop = true;  // a hole
                break;
            }
            // The slot the lookup read first; after a failed read it is looked up afresh.
            for (void** slot = slots[i];; slot = radix_lookup_slot(&m->pages, indexes[i])) {
                void* e = slot ? slot_take(slot) : nullptr;
                if (e == slot_retry)
                    continue;
                if (!e) {
                    if (kind == walk_kind::contiguous)
                        stop = true;
                    break;
                }
                if (radix_is_value_entry(e)) {
                    if (kind == walk_kind::tagged)
                        page_cache_fatal("value entry carries a tag", nullptr);
                    if (kind == walk_kind::contiguous)
                        stop = true;
                    break;
                }
                page_record* p = static_cast<page_record*>(e);
                if (kind == walk_kind::contiguous && (page_mapping(p) == nullptr || p->index != indexes[i])) {
                    page_ref_drop(p);
                    stop = true;
                    break;
                }
                out[got++] = p;
                break;
            }
            next = indexes[i] + 1;
            if (next == 0 || next > 0xffffffffu)
                stop = true;
        }
        if (stop || n < want)
            break;
    }
    rcu_reader_exit();
    if (kind == walk_kind::tagged && got)
        *first = out[got - 1]->index + 1;
    return got;
}

}  // namespace

u32 page_cache_find_batch(file_mapping_record* m, u32 first, u32 max, page_record** out) {
    return batch_walk(m, &first, max, out, walk_kind::plain, 0);
}
u32 page_cache_find_tagged_batch(file_mapping_record* m, u32* index, u32 tag, u32 max, page_record** out) {
    return batch_walk(m, index, max, out, walk_kind::tagged, tag);
}
u32 page_cache_find_contiguous(file_mapping_record* m, u32 first, u32 max, page_record** out) {
    return batch_walk(m, &first, max, out, walk_kind::contiguous, 0);
}

bool mapping_has_tag(file_mapping_record* m, u32 tag) {
    rcu_reader_enter();
    bool r = radix_tagged(&m->pages, tag);
    rcu_reader_exit();
    return r;
}

void page_cache_count(page_record* page, int delta) {
    zone_counter_mod(page_zone(page), stat_file_pages, delta);
    if (page_flag_test(page, pg_swap_backed)) zone_counter_mod(page_zone(page), stat_shmem, delta);
}

namespace {
// The memory group of the running task's space pays for pages it brings into the cache.
int cache_charge(page_record* page, allocation_flags flags) {
    task_record* t = current_task();
    return memgroup_charge_cache_page(page, t ? t->own_address_space : nullptr, flags & 0x11ef0);
}
}  // namespace

int page_cache_insert(page_record* page, file_mapping_record* m, u32 index, allocation_flags flags) {
    int err = cache_charge(page, flags);
    if (err)
        return err;
    err = radix_preload(flags & ~alloc_highmem);
    if (err) {
        memgroup_uncharge_cache_page(page);
        return err;
    }
    page_ref_get(page);
    page->owner = m;
    page->index = index;
    u32 irq = spinlock_acquire_irqsave(&m->tree_lock);
    err = radix_insert(&m->pages, index, page);
    if (err) {
        page->owner = nullptr;
        spinlock_release_irqrestore(&m->tree_lock, irq);
        memgroup_uncharge_cache_page(page);
        page_ref_drop(page);
    } else {
        m->page_count++;
        page_cache_count(page, 1);
        tracepoint_fire(tracepoint_page_cache_add, static_cast<const page_record*>(page));
        spinlock_release_irqrestore(&m->tree_lock, irq);
    }
    radix_preload_end();
    return err;
}

int page_cache_insert_lru(page_record* page, file_mapping_record* m, u32 index, allocation_flags flags) {
    page_flag_set(page, pg_locked);
    int err = page_cache_insert(page, m, index, flags);
    if (err)
        page_flag_clear(page, pg_locked);
    else
        lru_add_page_fresh(page, lru_inactive_file);
    return err;
}

namespace {
void run_count_flush(zone_record* z, long file_pages, long shmem_pages) {
    zone_counter_mod(z, stat_file_pages, file_pages);
    if (shmem_pages)
        zone_counter_mod(z, stat_shmem, shmem_pages);
}
}  // namespace

void page_cache_insert_lru_run(page_record* const* pages, u32 n, file_mapping_record* m, allocation_flags flags,
                               int* results, u32 keep) {
    for (u32 done = 0; done < n;) {
        // Indexes of one leaf share the path to it: one preloaded path covers every insertion
        // of the group, so none can need a node while the lock is held.
        unsigned long leaf = pages[done]->index >> radix_map_shift;
        u32 end = done + 1;
        while (end < n && pages[end]->index >> radix_map_shift == leaf)
            ++end;
        for (u32 i = done; i < end; ++i)
            results[i] = cache_charge(pages[i], flags);
        int err = radix_preload(flags & ~alloc_highmem);
        if (err) {
            for (; done < end; ++done) {
                if (!results[done])
                    memgroup_uncharge_cache_page(pages[done]);
                results[done] = err;
            }
            continue;
        }
        u32 irq = spinlock_acquire_irqsave(&m->tree_lock);
        // The pages counted a zone's run at a time (a run's pages mostly share one zone).
        zone_record* counted = nullptr;
        long file_pages = 0, shmem_pages = 0;
        for (u32 i = done; i < end; ++i) {
            page_record* page = pages[i];
            if (results[i])
                continue;  // its group refused the charge
            // Fresh from the allocator, the page is no one else's to change until it is in
            // the tree: its lock bit goes on with a plain store.
            page->flags |= page_flag(pg_locked);
            if (i < keep)
                page_ref_get(page);
            page->owner = m;
            results[i] = radix_insert(&m->pages, page->index, page);
            if (results[i]) {
                // Dropping the reference cannot free the page: the caller holds one.
                page->owner = nullptr;
                memgroup_uncharge_cache_page(page);
                if (i < keep)
                    page_ref_drop(page);
                page_flag_clear(page, pg_locked);
                continue;
            }
            m->page_count++;
            tracepoint_fire(tracepoint_page_cache_add, static_cast<const page_record*>(page));
            zone_record* z = page_zone(page);
            if (z != counted) {
                if (counted)
                    run_count_flush(counted, file_pages, shmem_pages);
                counted = z;
                file_pages = shmem_pages = 0;
            }
            ++file_pages;
            if (page_flag_test(page, pg_swap_backed))
                ++shmem_pages;
        }
        if (counted)
            run_count_flush(counted, file_pages, shmem_pages);
        spinlock_release_irqrestore(&m->tree_lock, irq);
        radix_preload_end();
        page_record* added[radix_map_size];  // distinct indexes of one leaf
        u32 count = 0;
        for (; done < end; ++done)
            if (!results[done])
                added[count++] = pages[done];
        lru_add_fresh_run(added, count, lru_inactive_file);
    }
}

bool mapping_accounts_dirty(const file_mapping_record* m) {
    return m && m->backing_device && !(m->backing_device->capabilities & backing_cap_no_dirty_accounting);
}

namespace {
// The mapping's device when it counts pages under write-back, else null.
backing_device_record* writeback_accounting_device(const file_mapping_record* m) {
    backing_device_record* d = m ? m->backing_device : nullptr;
    return d && !(d->capabilities & (backing_cap_no_writeback | backing_cap_no_writeback_accounting)) ? d : nullptr;
}
}  // namespace

void page_dirty_uncount(page_record* page, file_mapping_record* m) {
    page_zone_counter_dec(page, stat_file_dirty);
    backing_device_counter_add(m->backing_device, backing_reclaimable, -1);
}

namespace {
void page_cache_remove_charged(page_record* page) {
    tracepoint_fire(tracepoint_page_cache_delete, static_cast<const page_record*>(page));
    file_mapping_record* m = page_mapping(page);
    // A dirty page leaving its file is no longer written: out of the dirty count with it.
    if (page_flag_test(page, pg_dirty) && mapping_accounts_dirty(m)) page_dirty_uncount(page, m);
    radix_delete(&m->pages, page->index);
    __atomic_store_n(&page->owner, static_cast<void*>(nullptr), __ATOMIC_RELEASE);
    m->page_count--;
    page_cache_count(page, -1);
    if (page->map_count != -1)
        page_cache_fatal("removing a mapped page", page);
}
}  // namespace

void page_cache_remove(page_record* page) {
    page_cache_remove_charged(page);
    // Every way out of the cache passes here: the charge goes with it.
    memgroup_uncharge_cache_page(page);
}

void page_cache_delete(page_record* page) {
    if (!page_flag_test(page, pg_locked))
        page_cache_fatal("deleting an unlocked page", page);
    file_mapping_record* m = page_mapping(page);
    void (*freed)(page_record*) = m->ops ? m->ops->page_freed : nullptr;
    u32 irq = spinlock_acquire_irqsave(&m->tree_lock);
    page_cache_remove(page);
    spinlock_release_irqrestore(&m->tree_lock, irq);
    if (freed)
        freed(page);
    page_ref_drop(page);
}

int page_cache_replace(page_record* old, page_record* fresh, allocation_flags flags) {
    int err = radix_preload(flags & ~alloc_highmem);
    if (err)
        return err;
    file_mapping_record* m = page_mapping(old);
    u32 index = old->index;
    void (*freed)(page_record*) = m->ops ? m->ops->page_freed : nullptr;
    page_ref_get(fresh);
    fresh->owner = m;
    fresh->index = index;
    u32 irq = spinlock_acquire_irqsave(&m->tree_lock);
    // The old page's charge moves to the new one below.
    page_cache_remove_charged(old);
    if (radix_insert(&m->pages, index, fresh))
        page_cache_fatal("re-inserting at a freed index", fresh);
    m->page_count++;
    page_cache_count(fresh, 1);
    spinlock_release_irqrestore(&m->tree_lock, irq);
    memgroup_replace_cache_page(old, fresh);
    radix_preload_end();
    if (freed)
        freed(old);
    page_ref_drop(old);
    return 0;
}

page_record* page_cache_lookup_or_add(file_mapping_record* m, u32 index, allocation_flags flags) {
    for (;;) {
        page_record* p = page_cache_find_locked(m, index);
        if (entry_is_page(p))
            return p;
        if (p)
            return nullptr;  // a value entry: not a page this path can use
        p = pages_alloc(flags & ~alloc_highmem, 0);
        if (!p)
            return nullptr;
        int err = page_cache_insert_lru(p, m, index, flags & 0x11ef0);
        if (err == 0)
            return p;
        page_ref_drop(p);
        if (err != -eexist)
            return nullptr;
    }
}

page_record* page_cache_grab_nowait(file_mapping_record* m, u32 index) {
    page_record* p = page_cache_find(m, index);
    if (entry_is_page(p)) {
        if (page_trylock(p))
            return p;
        page_ref_drop(p);
        return nullptr;
    }
    if (p)
        return nullptr;
    p = pages_alloc(mapping_alloc_flags(m) & ~alloc_may_fs, 0);
    if (!p)
        return nullptr;
    if (page_cache_insert_lru(p, m, index, 0x50)) {
        page_ref_drop(p);
        return nullptr;
    }
    return p;
}

namespace {
// Set before any wait on a bit of the page and kept until the page is freed, so a waker that
// finds it clear skips the look-up of the hashed queue. It shares the word with the bits
// waited on: a waker's clear either sees the mark or comes before it, and then the waiter's
// test of the bit, made after the mark, sees the bit clear.
void page_waiter_mark(page_record* page) {
    if (!(__atomic_load_n(&page->flags, __ATOMIC_RELAXED) & page_flag(pg_waiters)))
        __atomic_fetch_or(&page->flags, page_flag(pg_waiters), __ATOMIC_SEQ_CST);
}
}  // namespace

void page_lock_wait(page_record* page) {
    page_waiter_mark(page);
    io_lock_bit(&page->flags, pg_locked);
}
int page_lock_wait_killable(page_record* page) {
    page_waiter_mark(page);
    return io_lock_bit_killable(&page->flags, pg_locked);
}
int page_unlock_wait_killable(page_record* page) {
    if (!page_flag_test(page, pg_locked))
        return 0;
    page_waiter_mark(page);
    return io_wait_bit_clear_killable(&page->flags, pg_locked);
}

void page_wait_queue_add(page_record* page, wait_entry_record* entry) {
    page_waiter_mark(page);
    wait_entry_add(bit_wait_queue_of(&page->flags, pg_locked), entry);
}

void page_unlock_and_wake(page_record* page) {
    __atomic_fetch_and(&page->flags, ~page_flag(pg_locked), __ATOMIC_SEQ_CST);
    // Read after the clear, as at the end of write-back (one locked update, no retry loop).
    if (__atomic_load_n(&page->flags, __ATOMIC_RELAXED) & page_flag(pg_waiters))
        bit_waiters_wake(&page->flags, pg_locked);
}

void page_bit_clear_wait(page_record* page, u32 bit) {
    if (!(__atomic_load_n(&page->flags, __ATOMIC_ACQUIRE) & (1u << bit)))
        return;
    page_waiter_mark(page);
    io_wait_bit_clear(&page->flags, bit);
}

void page_writeback_begin(page_record* page) {
    bool was = __atomic_fetch_or(&page->flags, page_flag(pg_writeback), __ATOMIC_ACQ_REL) & page_flag(pg_writeback);
    if (!was) page_zone_counter_inc(page, stat_writeback);
    file_mapping_record* m = page_mapping(page);
    if (was || !m)
        return;
    if (backing_device_record* d = writeback_accounting_device(m))
        backing_device_counter_add(d, backing_writeback, 1);
    u32 irq = spinlock_acquire_irqsave(&m->tree_lock);
    radix_tag_set(&m->pages, page->index, page_tag_writeback);
    if (!page_flag_test(page, pg_dirty))
        radix_tag_clear(&m->pages, page->index, page_tag_dirty);
    radix_tag_clear(&m->pages, page->index, page_tag_towrite);
    spinlock_release_irqrestore(&m->tree_lock, irq);
}

namespace {
// The bit goes first and, for a page of a mapping, under the tree lock together with the tag:
// a waiter that finds no tag never meets a page still under write-back. Whether it was set.
bool page_writeback_clear(page_record* page) {
    file_mapping_record* m = page_mapping(page);
    if (!m)
        return __atomic_fetch_and(&page->flags, ~page_flag(pg_writeback), __ATOMIC_SEQ_CST) & page_flag(pg_writeback);
    u32 irq = spinlock_acquire_irqsave(&m->tree_lock);
    bool was = __atomic_fetch_and(&page->flags, ~page_flag(pg_writeback), __ATOMIC_SEQ_CST) & page_flag(pg_writeback);
    if (was)
        radix_tag_clear(&m->pages, page->index, page_tag_writeback);
    spinlock_release_irqrestore(&m->tree_lock, irq);
    if (was) {
        if (backing_device_record* d = writeback_accounting_device(m)) {
            backing_device_counter_add(d, backing_writeback, -1);
            backing_device_count_write_completion(d);
        }
    }
    return was;
}
}  // namespace

void page_writeback_finish(page_record* page) {
    bool reclaim = page_flag_test_clear(page, pg_reclaim);
    if (!page_writeback_clear(page))
        page_cache_fatal("write-back ended on a page not under write-back", page);
    page_zone_counter_dec(page, stat_writeback);
    page_zone_counter_inc(page, stat_written);
    // Reclaim wanted this page gone when it met it dirty: to the tail, where it looks next.
    if (reclaim) page_rotate_reclaimable(page);
    // Read after the clear: a mark not seen yet is a waiter that will see the bit clear.
    if (__atomic_load_n(&page->flags, __ATOMIC_RELAXED) & page_flag(pg_waiters))
        bit_waiters_wake(&page->flags, pg_writeback);
}

namespace {
// Tag changes gathered for the pages of one bottom node of a mapping's tree, made in one call
// when the next page lies in another node, and at the end. The tree lock is held throughout.
struct tag_run {
    unsigned long base = 1;  // not a node's first index: nothing gathered
    u64 on[radix_tag_count] = {};
    u64 off[radix_tag_count] = {};

    u64 bit_of(radix_root* root, unsigned long index) {
        unsigned long b = index & ~static_cast<unsigned long>(radix_map_mask);
        if (b != base) {
            flush(root);
            base = b;
        }
        // A 32-bit shift and a choice of half: a 64-bit shift by a variable takes several
        // instructions here, and this runs for every page.
        u32 i = u32(index & radix_map_mask);
        u32 bit = 1u << (i & 31);
        return i & 32 ? u64(bit) << 32 : u64(bit);
    }
    void flush(radix_root* root) {
        if (base & radix_map_mask)
            return;
        // As a single tag change, a page no longer in the tree is passed over.
        radix_leaf_tags_change(root, base, on, off);
        for (u32 t = 0; t < radix_tag_count; ++t)
            on[t] = off[t] = 0;
    }
};
}  // namespace

void page_writeback_begin_run(page_record* const* pages, u32 n) {
    if (!n)
        return;
    file_mapping_record* m = page_mapping(pages[0]);
    KERN_ASSERT(m);
    bool accounts = mapping_accounts_dirty(m);
    backing_device_record* wb_device = writeback_accounting_device(m);
    // The counts of a zone are added when the next page is of another, and at the end.
    zone_record* z = page_zone(pages[0]);
    long cleaned = 0, begun = 0;
    auto counts_add = [&] {
        if (accounts && cleaned) {
            zone_counter_mod(z, stat_file_dirty, -cleaned);
            backing_device_counter_add(m->backing_device, backing_reclaimable, -cleaned);
        }
        if (begun) {
            zone_counter_mod(z, stat_writeback, begun);
            if (wb_device)
                backing_device_counter_add(wb_device, backing_writeback, begun);
        }
        cleaned = begun = 0;
    };
    // The tag changes of pages in one bottom node of the tree go in at once.
    tag_run tags;
    spinlock_irqsave_guard g(&m->tree_lock);
    for (u32 i = 0; i < n; ++i) {
        page_record* page = pages[i];
        KERN_ASSERT(page_flag_test(page, pg_locked) && page_mapping(page) == m);
        if (page_zone(page) != z) {
            counts_add();
            z = page_zone(page);
        }
        u64 bit = tags.bit_of(&m->pages, page->index);
        // Dirty cleared and write-back set in one update of the flags.
        u32 old = __atomic_load_n(&page->flags, __ATOMIC_RELAXED);
        while (!__atomic_compare_exchange_n(&page->flags, &old, (old & ~page_flag(pg_dirty)) | page_flag(pg_writeback),
                                            true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
        }
        bool dirty = old & page_flag(pg_dirty);
        cleaned += dirty;
        bool was = old & page_flag(pg_writeback);
        if (was) {
            if (dirty)
                tags.off[page_tag_dirty] |= bit;
            continue;
        }
        ++begun;
        tags.on[page_tag_writeback] |= bit;
        // Dirtied again since its bit was cleared: the setter tags it after this hold.
        if (!page_flag_test(page, pg_dirty))
            tags.off[page_tag_dirty] |= bit;
        tags.off[page_tag_towrite] |= bit;
    }
    tags.flush(&m->pages);
    counts_add();
}

void page_writeback_finish_run(page_record* const* pages, u32 n) {
    for (u32 done = 0; done < n;) {
        // Pages of one mapping and zone share one hold of the tree lock and one count update.
        file_mapping_record* m = page_mapping(pages[done]);
        zone_record* z = page_zone(pages[done]);
        if (!m) {
            page_writeback_finish(pages[done]);
            ++done;
            continue;
        }
        u64 reclaim = 0;  // bit i: pages[done + i] had its reclaim mark (runs of up to 64)
        u64 waited = 0;   // bit i: pages[done + i] may have waiters
        // The group ends at the first page of another mapping or zone, found in the same walk
        // (a page under write-back stays in its mapping; its zone's bits never change).
        u32 zone_bits = pages[done]->flags >> pg_zone_shift;
        u32 end = n - done > 64 ? done + 64 : n;
        {
            tag_run tags;
            spinlock_irqsave_guard g(&m->tree_lock);
            for (u32 i = done; i < end; ++i) {
                page_record* page = pages[i];
                if (i > done && (page_mapping(page) != m || page->flags >> pg_zone_shift != zone_bits)) {
                    end = i;
                    break;
                }
                u64 bit = tags.bit_of(&m->pages, page->index);
                // The reclaim mark goes in the same update: the mark seen is the one set while
                // the page was under write-back.
                u32 was = __atomic_fetch_and(&page->flags, ~(page_flag(pg_writeback) | page_flag(pg_reclaim)),
                                             __ATOMIC_SEQ_CST);
                if (!(was & page_flag(pg_writeback)))
                    page_cache_fatal("write-back ended on a page not under write-back", page);
                if (was & page_flag(pg_reclaim))
                    reclaim |= 1ull << (i - done);
                if (was & page_flag(pg_waiters))
                    waited |= 1ull << (i - done);
                tags.off[page_tag_writeback] |= bit;
            }
            tags.flush(&m->pages);
        }
        zone_counter_mod(z, stat_writeback, -long(end - done));
        zone_counter_mod(z, stat_written, long(end - done));
        if (backing_device_record* d = writeback_accounting_device(m)) {
            backing_device_counter_add(d, backing_writeback, -long(end - done));
            backing_device_count_write_completions(d, end - done);
        }
        // Most runs have neither marks nor waiters.
        for (u32 i = done; (reclaim | waited) && i < end; ++i) {
            if (reclaim & (1ull << (i - done)))
                page_rotate_reclaimable(pages[i]);
            if (waited & (1ull << (i - done)))
                bit_waiters_wake(&pages[i]->flags, pg_writeback);
        }
        done = end;
    }
}

namespace {
// Keeps the page in the task's open run when it is the page the run awaits.
bool dirty_tag_deferred(page_record* page, file_mapping_record* m) {
    task_record* t = current_task();
    auto* run = t ? static_cast<dirty_tag_run*>(t->dirty_tag_run) : nullptr;
    if (!run || run->awaited != page || run->mapping != m)
        return false;
    KERN_ASSERT(run->count < dirty_tag_run_capacity);
    run->awaited = nullptr;
    page_ref_get(page);
    run->pages[run->count++] = page;
    // The task's share now, so that its throttle check sees the page; the counts at the flush.
    if (mapping_accounts_dirty(m))
        dirty_task_account(1);
    return true;
}
}  // namespace

void dirty_tag_run_open(dirty_tag_run* run, file_mapping_record* m) {
    run->mapping = m;
    run->awaited = nullptr;
    run->count = 0;
    task_record* t = current_task();
    run->outer = t ? t->dirty_tag_run : nullptr;
    if (t)
        t->dirty_tag_run = run;
}

void dirty_tag_run_flush(dirty_tag_run* run) {
    run->awaited = nullptr;
    if (!run->count)
        return;
    file_mapping_record* m = run->mapping;
    // Every kept page is counted, even one cleaned or dropped from the cache since it was
    // kept: cleaning and dropping took it out of the count as a dirty page already.
    if (mapping_accounts_dirty(m)) {
        for (u32 done = 0; done < run->count;) {
            zone_record* z = page_zone(run->pages[done]);
            u32 end = done + 1;
            while (end < run->count && page_zone(run->pages[end]) == z)
                ++end;
            zone_counter_mod(z, stat_file_dirty, long(end - done));
            zone_counter_mod(z, stat_dirtied, long(end - done));
            done = end;
        }
        backing_device_counter_add(m->backing_device, backing_reclaimable, run->count);
        backing_device_counter_add(m->backing_device, backing_dirtied, run->count);
    }
    {
        // The tags of the run's pages in one bottom node go in at once.
        unsigned long base = 1;  // not a node's first index: nothing gathered
        u64 on[radix_tag_count] = {}, off[radix_tag_count] = {};
        auto leaf_flush = [&] {
            if (base & radix_map_mask)
                return;
            // The pages are this file's under the tree lock: their bottom node is there.
            bool found = radix_leaf_tags_change(&m->pages, base, on, off);
            KERN_ASSERT(found);
            on[page_tag_dirty] = 0;
        };
        spinlock_irqsave_guard g(&m->tree_lock);
        for (u32 i = 0; i < run->count; ++i) {
            page_record* page = run->pages[i];
            // Only a page still in this file and still dirty gets the tag: write-back that met
            // it meanwhile cleared its bit, and its tag must not come back.
            if (page_mapping(page) != m || !page_flag_test(page, pg_dirty))
                continue;
            unsigned long b = page->index & ~static_cast<unsigned long>(radix_map_mask);
            if (b != base) {
                leaf_flush();
                base = b;
            }
            on[page_tag_dirty] |= 1ull << (page->index & radix_map_mask);
        }
        leaf_flush();
    }
    if (m->owner)
        inode_mark_dirty(m->owner, inode_dirty_pages);
    for (u32 i = 0; i < run->count; ++i)
        page_ref_drop(run->pages[i]);
    run->count = 0;
}

void dirty_tag_run_close(dirty_tag_run* run) {
    dirty_tag_run_flush(run);
    if (task_record* t = current_task()) {
        KERN_ASSERT(t->dirty_tag_run == run);
        t->dirty_tag_run = run->outer;
    }
}

void page_dirty_tag(page_record* page, file_mapping_record* m) {
    if (dirty_tag_deferred(page, m))
        return;
    u32 irq = spinlock_acquire_irqsave(&m->tree_lock);
    if (page_mapping(page) == m) {
        if (mapping_accounts_dirty(m)) {
            page_zone_counter_inc(page, stat_file_dirty);
            page_zone_counter_inc(page, stat_dirtied);
            backing_device_counter_add(m->backing_device, backing_reclaimable, 1);
            backing_device_counter_add(m->backing_device, backing_dirtied, 1);
            dirty_task_account(1);
        }
        radix_tag_set(&m->pages, page->index, page_tag_dirty);
    }
    spinlock_release_irqrestore(&m->tree_lock, irq);
    if (m->owner)
        inode_mark_dirty(m->owner, inode_dirty_pages);
}

bool page_dirty_clear_before_io(page_record* page) {
    if (!page_flag_test_clear(page, pg_dirty))
        return false;
    file_mapping_record* m = page_mapping(page);
    if (m) {
        u32 irq = spinlock_acquire_irqsave(&m->tree_lock);
        radix_tag_clear(&m->pages, page->index, page_tag_dirty);
        spinlock_release_irqrestore(&m->tree_lock, irq);
        if (mapping_accounts_dirty(m)) page_dirty_uncount(page, m);
    }
    return true;
}

namespace {
// The page's own dirty bit and tag, whatever its mapping's set-dirty operation would add.
int page_dirty_set_plain(page_record* page, file_mapping_record* m) {
    if (page_flag_test(page, pg_dirty))
        return 0;
    if (__atomic_fetch_or(&page->flags, page_flag(pg_dirty), __ATOMIC_ACQ_REL) & page_flag(pg_dirty))
        return 0;
    if (m)
        page_dirty_tag(page, m);
    return 1;
}
}  // namespace

int page_mark_dirty(page_record* page) {
    file_mapping_record* m = page_mapping(page);
    if (m && m->ops && m->ops->set_page_dirty)
        return m->ops->set_page_dirty(page);
    return page_dirty_set_plain(page, m);
}

int page_mark_dirty_page_only(page_record* page) { return page_dirty_set_plain(page, page_mapping(page)); }

int page_dirty_again_for_writeback(writeout_request* wbc, page_record* page) {
    // Only the page: the set-dirty operation of buffer-backed mappings would dirty every
    // buffer, and the write pass under way would then send blocks that were never read.
    // The buffers that still hold data keep their own dirty bits.
    wbc->pages_skipped++;
    file_mapping_record* m = page_mapping(page);
    int r = page_dirty_set_plain(page, m);
    // Dirty again, not dirtied anew: the rates the throttle measures count it once.
    if (r && mapping_accounts_dirty(m)) {
        page_zone_counter_dec(page, stat_dirtied);
        backing_device_counter_add(m->backing_device, backing_dirtied, -1);
        dirty_task_unaccount(1);
    }
    return r;
}

int page_release_private(page_record* page, allocation_flags flags) {
    if (!page_flag_test(page, pg_locked))
        page_cache_fatal("releasing private data of an unlocked page", page);
    if (page_flag_test(page, pg_writeback))
        return 0;
    file_mapping_record* m = page_mapping(page);
    if (m && m->ops && m->ops->release_private)
        return m->ops->release_private(page, flags);
    return page_buffers_try_free(page);
}

void mapping_tag_pages_for_write(file_mapping_record* m, u32 first, u32 last) {
    u32 irq = spinlock_acquire_irqsave(&m->tree_lock);
    unsigned long i = first;
    while (radix_range_tag_copy(&m->pages, &i, last, 64, page_tag_dirty, page_tag_towrite) == 64) {
    }
    spinlock_release_irqrestore(&m->tree_lock, irq);
}

namespace {

// One walk over [first, last]: false when it stopped early (an error or the budget spent).
bool write_dirty_range(file_mapping_record* m, writeout_request* wbc, page_write_callback cb, void (*before_wait)(void*),
                       void* data, u32 first, u32 last, u32* done_index, int* result) {
    u32 tag = page_tag_dirty;
    if (wbc->sync_mode == writeout_all || (wbc->flags & writeout_flag_tag_pages)) {
        mapping_tag_pages_for_write(m, first, last);
        tag = page_tag_towrite;
    }
    u32 index = first;
    page_record* batch[14];
    while (index <= last && wbc->pages_to_write > 0) {
        u32 n = page_cache_find_tagged_batch(m, &index, tag, 14, batch);
        if (n == 0)
            break;
        for (u32 i = 0; i < n; ++i) {
            page_record* p = batch[i];
            if (p->index > last || wbc->pages_to_write <= 0) {
                page_ref_drop(p);
                continue;
            }
            *done_index = p->index;
            if (!page_trylock(p)) {
                if (before_wait)
                    before_wait(data);
                page_lock(p);
            }
            if (page_mapping(p) != m || !page_flag_test(p, pg_dirty)) {
                page_unlock_and_wake(p);
                page_ref_drop(p);
                continue;
            }
            if (page_flag_test(p, pg_writeback)) {
                if (wbc->sync_mode == writeout_none) {
                    page_unlock_and_wake(p);
                    page_ref_drop(p);
                    continue;
                }
                if (before_wait)
                    before_wait(data);
                page_bit_clear_wait(p, pg_writeback);
            }
            tracepoint_fire(tracepoint_writeback_page_written, static_cast<const backing_device_record*>(m->backing_device),
                            static_cast<const writeout_request*>(wbc));
            int err = cb(p, wbc, data);
            if (err == write_page_activate) {
                page_unlock_and_wake(p);
                err = 0;
            }
            if (err && !*result)
                *result = err;
            wbc->pages_to_write--;
            page_ref_drop(p);
        }
        if (index == 0)
            return true;  // wrapped past the last index
    }
    return wbc->pages_to_write > 0 && !*result;
}

}  // namespace

int mapping_write_dirty_pages(file_mapping_record* m, writeout_request* wbc, page_write_callback cb, void* data) {
    return mapping_write_dirty_pages_holding(m, wbc, cb, nullptr, data);
}

int mapping_write_dirty_pages_holding(file_mapping_record* m, writeout_request* wbc, page_write_callback cb,
                                      void (*before_wait)(void*), void* data) {
    bool cyclic = wbc->flags & writeout_flag_cyclic;
    u32 first, last;
    bool wrapped = true;
    if (cyclic) {
        first = m->writeback_cursor;
        last = 0xffffffffu;
        wrapped = first == 0;
    } else {
        if (!page_index_of(wbc->range_start < 0 ? 0 : wbc->range_start, &first))
            return 0;  // begins past the last index: no page there
        last = page_index_last_of(wbc->range_end);
    }
    bool whole = !cyclic && wbc->range_start == 0 && wbc->range_end == 0x7fffffffffffffffll;
    int result = 0;
    u32 done_index = first;
    bool finished = write_dirty_range(m, wbc, cb, before_wait, data, first, last, &done_index, &result);
    if (finished && !wrapped) {
        // The pages before the cursor, in a second pass.
        u32 cursor = first;
        done_index = 0;
        finished = write_dirty_range(m, wbc, cb, before_wait, data, 0, cursor - 1, &done_index, &result);
    }
    if (cyclic || (whole && wbc->pages_to_write > 0))
        m->writeback_cursor = done_index;
    return result;
}

namespace {
int write_one_generic(page_record* page, writeout_request* wbc, void*) {
    file_mapping_record* m = page_mapping(page);
    if (!page_dirty_clear_before_io(page)) {
        page_unlock_and_wake(page);
        return 0;
    }
    int err = m->ops->write_page(page, wbc);
    if (err < 0)
        mapping_set_error(m, err);
    return err;
}
}  // namespace

int mapping_writepages_generic(file_mapping_record* m, writeout_request* wbc) {
    if (!m->ops || !m->ops->write_page)
        return 0;
    // Pages written one by one still reach the disk as runs: neighbours join in the plug.
    io_plug plug;
    io_plug_start(&plug);
    int r = mapping_write_dirty_pages(m, wbc, write_one_generic, nullptr);
    io_plug_finish(&plug);
    return r;
}

namespace {
int writeout_with_flags(file_mapping_record* m, s64 start, s64 end, u32 mode, u32 flags) {
    writeout_request wbc{mode, 0x7fffffff, 0, start, end, flags};
    if (m->ops && m->ops->write_pages)
        return m->ops->write_pages(m, &wbc);
    return mapping_writepages_generic(m, &wbc);
}
}  // namespace

int mapping_writeout_control(file_mapping_record* m, s64 start, s64 end, u32 mode) {
    return writeout_with_flags(m, start, end, mode, 0);
}

int mapping_writeout_all(file_mapping_record* m) { return mapping_writeout_control(m, 0, 0x7fffffffffffffffll, 1); }
int mapping_writeout_range(file_mapping_record* m, s64 start, s64 end) { return mapping_writeout_control(m, start, end, 1); }
int mapping_writeout_start(file_mapping_record* m) { return mapping_writeout_control(m, 0, 0x7fffffffffffffffll, 0); }

namespace {
// Waits for every page of the range under write-back; whether one of them failed. With take
// the pages' error bits go: the caller reports them.
bool writeback_pages_wait(file_mapping_record* m, s64 start, s64 end, bool take) {
    bool failed = false;
    u32 first = 0;
    u32 last = page_index_last_of(end);
    // A range that begins past the last index has no page to wait for.
    if (!page_index_of(start < 0 ? 0 : start, &first))
        return false;
    page_record* batch[14];
    while (first <= last) {
        u32 want = (last - first < 13 ? last - first : 13) + 1;
        u32 n = page_cache_find_tagged_batch(m, &first, page_tag_writeback, want, batch);
        if (n == 0)
            break;
        for (u32 i = 0; i < n; ++i) {
            page_record* p = batch[i];
            if (p->index <= last) {
                page_bit_clear_wait(p, pg_writeback);
                if (take ? page_flag_test_clear(p, pg_error) : page_flag_test(p, pg_error))
                    failed = true;
            }
            page_ref_drop(p);
        }
        if (first == 0)
            break;
    }
    return failed;
}

s64 mapping_size_of(file_mapping_record* m) { return m->owner ? inode_size_read(m->owner) : 0; }
}  // namespace

int mapping_wait_writeback_range(file_mapping_record* m, s64 start, s64 end) {
    if (end < start)
        return 0;
    int page_err = writeback_pages_wait(m, start, end, true) ? -eio : 0;
    // The sticky mapping errors are reported once, by whoever waits next.
    bool nospace = __atomic_fetch_and(&m->flags, ~mapping_flag_enospc, __ATOMIC_ACQ_REL) & mapping_flag_enospc;
    bool io = __atomic_fetch_and(&m->flags, ~mapping_flag_eio, __ATOMIC_ACQ_REL) & mapping_flag_eio;
    if (io)
        return -eio;
    if (nospace)
        return -enospc;
    return page_err;
}

int mapping_wait_writeback(file_mapping_record* m) {
    s64 size = mapping_size_of(m);
    if (size == 0)
        return 0;
    return mapping_wait_writeback_range(m, 0, size - 1);
}

int mapping_error_pending(const file_mapping_record* m) {
    u32 f = __atomic_load_n(&m->flags, __ATOMIC_ACQUIRE);
    if (f & mapping_flag_eio)
        return -eio;
    return f & mapping_flag_enospc ? -enospc : 0;
}

int mapping_wait_writeback_range_keep(file_mapping_record* m, s64 start, s64 end) {
    if (end < start)
        return 0;
    bool failed = writeback_pages_wait(m, start, end, false);
    int pending = mapping_error_pending(m);
    return pending ? pending : failed ? -eio : 0;
}

int mapping_wait_writeback_keep(file_mapping_record* m) {
    s64 size = mapping_size_of(m);
    if (size == 0)
        return mapping_error_pending(m);
    return mapping_wait_writeback_range_keep(m, 0, size - 1);
}

int mapping_writeout_wait_range(file_mapping_record* m, s64 start, s64 end) {
    // Without pages there is nothing to write, but an error of pages written earlier is
    // still owed to this caller.
    if (__atomic_load_n(&m->page_count, __ATOMIC_RELAXED) == 0)
        return mapping_wait_writeback_range(m, start, end);
    int err = mapping_writeout_control(m, start, end, 1);
    // Even after an early error every page sent is waited for, and the wait takes the error
    // off the mapping: the caller reports it, and the next caller does not again.
    int werr = mapping_wait_writeback_range(m, start, end);
    return err ? err : werr;
}

int mapping_writeout_wait(file_mapping_record* m) {
    return mapping_writeout_wait_range(m, 0, 0x7fffffffffffffffll);
}

int mapping_writeout_commit_wait(file_mapping_record* m) {
    constexpr s64 end = 0x7fffffffffffffffll;
    // The commit tells whether the data made it, but the error stays for the file's own
    // fsync: the writer, not the journal, is the one to hear of it.
    if (__atomic_load_n(&m->page_count, __ATOMIC_RELAXED) == 0)
        return mapping_wait_writeback_range_keep(m, 0, end);
    int err = writeout_with_flags(m, 0, end, writeout_all, writeout_flag_commit);
    int werr = mapping_wait_writeback_range_keep(m, 0, end);
    return err ? err : werr;
}

}  // namespace kern
