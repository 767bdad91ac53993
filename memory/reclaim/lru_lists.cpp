// The LRU lists: per-CPU batches in front of each zone's five lists.
#include "memory/reclaim/lru.h"

#include "base/assertion.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/spinlock.h"
#include "base/hw.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/cache/page_cache.h"
#include "memory/groups/memgroup.h"
#include "sched/work/work_queue.h"

namespace kern {

namespace {

// Written over an unlinked page's link so a stale use faults at a recognisable address.
list_node* const lru_poison_next = reinterpret_cast<list_node*>(uptr(0x00100100));
list_node* const lru_poison_prev = reinterpret_cast<list_node*>(uptr(0x00200200));

// Pages waiting to be added, moved to the tail, activated or deactivated on one CPU. Each waiting
// page carries its own reference, so it cannot be freed before the batch is applied. The rotate
// batch is filled with interrupts off; the others are filled with only preemption off.
struct lru_page_batches {
    page_batch add[lru_list_count];
    page_batch rotate;
    page_batch activate;
    page_batch deactivate;
};
KERN_PERCPU(lru_page_batches, lru_batches);

page_record* page_of(list_node* l) {
    return reinterpret_cast<page_record*>(reinterpret_cast<char*>(l) - offsetof(page_record, link));
}

// A reference for a batch; tail pages pin their head.
void batch_ref_take(page_record* page) { page_ref_get(compound_head(page)); }

// Takes a reference only while the count is above zero, so a page already on its way to being
// freed is not revived. A failed exchange reloads c with the current count, and the loop tests it
// for zero again before retrying.
bool ref_take_unless_zero(page_record* p) {
    u32 c = page_ref_count(p);
    while (c != 0)
        if (__atomic_compare_exchange_n(&p->ref_count, &c, c + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return true;
    return false;
}

// Holds the LRU lock of one zone at a time, switching as pages of another zone come.
class lru_lock_switcher {
public:
    ~lru_lock_switcher() { release(); }
    // Drops the old zone's lock before taking the next, so two zones' locks are never nested and
    // need no order between them. Consecutive pages of one zone cost a single acquisition.
    // Interrupts stay off from here until release().
    void hold(zone_record* z) {
        if (z == zone_) return;
        release();
        zone_ = z;
        flags_ = spinlock_acquire_irqsave(&z->lru_lock);
    }
    // Clearing zone_ makes a second call harmless, so the destructor may run after an explicit
    // release.
    void release() {
        if (zone_) spinlock_release_irqrestore(&zone_->lru_lock, flags_);
        zone_ = nullptr;
    }

private:
    zone_record* zone_ = nullptr;
    u32 flags_ = 0;
};

using batch_callback = void (*)(page_record* page, void* arg);

// Applies fn to every page under its zone's LRU lock, then drops the references the batch held and
// empties it. An empty batch takes no lock.
void page_batch_move_each(page_batch* b, batch_callback fn, void* arg) {
    {
        lru_lock_switcher locks;
        for (u32 i = 0; i < b->count; i++) {
            locks.hold(page_zone(b->pages[i]));
            fn(b->pages[i], arg);
        }
    }
    // The inner block has ended by now, so the LRU lock is free: page_release_array takes the same
    // lock when one of these references turns out to be the last.
    page_release_array(b->pages, b->count, b->cold);
    b->count = 0;
}

namespace {
// A page's list flags and its place on the list, leaving the list's count to the caller.
void lru_link_uncounted(zone_record* z, page_record* page, int list) {
    page_flag_set(page, pg_lru);
    if (list == lru_active_anon || list == lru_active_file) page_flag_set(page, pg_active);
    if (list == lru_unevictable) page_flag_set(page, pg_unevictable);
    list_node* set = memgroup_lru_add(z, page, list);
    list_add(&page->link, &set[list]);
}
}  // namespace

void lru_add_one(page_record* page, void* arg) {
    // The list number travels in the pointer argument itself; nothing is dereferenced.
    int list = int(uptr(arg));
    zone_record* z = page_zone(page);
    lru_link_uncounted(z, page, list);
    zone_counter_mod(z, stat_lru_first + list, 1);
}

// True for a page on one of the two inactive lists. The callbacks test it again under the LRU lock
// because the page may have been moved, activated or taken off its list while it waited in a
// batch.
bool movable_evictable(const page_record* page) {
    return page_flag_test(page, pg_lru) && !page_flag_test(page, pg_active) && !page_flag_test(page, pg_unevictable);
}

void lru_rotate_one(page_record* page, void* arg) {
    if (!movable_evictable(page)) return;
    zone_record* z = page_zone(page);
    int base = page_lru_base(page);
    lru_unlink(z, page, base);
    lru_link(z, page, base, true);
    ++*static_cast<u32*>(arg);
}

void lru_activate_one(page_record* page, void*) {
    if (!movable_evictable(page)) return;
    zone_record* z = page_zone(page);
    int base = page_lru_base(page);
    lru_unlink(z, page, base);
    // The mark changes together with the list under one hold of the lock, since page_lru_list
    // derives the list from the marks. The active list is the base plus one: 0 becomes 1 for
    // swap-backed pages, 2 becomes 3 for file pages.
    page_flag_set(page, pg_active);
    lru_link(z, page, base + 1, false);
    memory_event_add(ev_activated, 1);
}

// Moves an unmapped page to its inactive list. An active file page leaves list 3 for the head of
// list 2; if it is clean and not under write-back, it goes on to the tail of list 2. An inactive
// page takes the same path but is not counted as deactivated.
void lru_deactivate_one(page_record* page, void*) {
    if (!page_flag_test(page, pg_lru) || page_flag_test(page, pg_unevictable)) return;
    if (page->map_count >= 0) return;  // mapped pages age through their mappings
    zone_record* z = page_zone(page);
    bool active = page_flag_test(page, pg_active);
    int base = page_lru_base(page);
    lru_unlink(z, page, base + (active ? 1 : 0));
    page_flag_clear(page, pg_active);
    page_flag_clear(page, pg_referenced);
    lru_link(z, page, base, false);
    if (page_flag_test(page, pg_writeback) || page_flag_test(page, pg_dirty)) {
        // The end of its write-back moves it to the tail.
        page_flag_set(page, pg_reclaim);
    } else {
        lru_unlink(z, page, base);
        lru_link(z, page, base, true);
        memory_event_add(ev_rotated, 1);
    }
    if (active) memory_event_add(ev_deactivated, 1);
}

// The count is below fourteen on entry: the append that fills slot 13 flushes at once and resets
// it to zero. The caller keeps preemption off, so the batch stays this CPU's throughout.
void batch_append(page_batch* b, page_record* page, batch_callback fn, void* arg) {
    b->pages[b->count++] = page;
    if (b->count == page_batch_capacity) page_batch_move_each(b, fn, arg);
}

void lru_add_batch_flush(page_batch* b, int list) {
    page_batch_move_each(b, lru_add_one, reinterpret_cast<void*>(uptr(list)));
}

// Only pages that really moved are counted; those that failed the test under the lock are left out
// of the event.
void lru_rotate_batch_flush(page_batch* b) {
    u32 moved = 0;
    page_batch_move_each(b, lru_rotate_one, &moved);
    memory_event_add(ev_rotated, moved);
}

}  // namespace

int page_lru_base(const page_record* page) {
    return page_flag_test(page, pg_swap_backed) ? lru_inactive_anon : lru_inactive_file;
}

int page_lru_list(const page_record* page) {
    if (page_flag_test(page, pg_unevictable)) return lru_unevictable;
    return page_lru_base(page) + (page_flag_test(page, pg_active) ? 1 : 0);
}

void lru_link(zone_record* z, page_record* page, int list, bool tail) {
    list_node* set = memgroup_lru_add(z, page, list);
    if (tail)
        list_add_tail(&page->link, &set[list]);
    else
        list_add(&page->link, &set[list]);
    zone_counter_mod(z, stat_lru_first + list, 1);
}

// The list must be the one the page is on now, worked out before its marks are changed; otherwise
// the wrong list's count goes down. The zone's LRU lock must be held.
void lru_unlink(zone_record* z, page_record* page, int list) {
    memgroup_lru_del(page, list);
    list_del(&page->link);
    page->link.next = lru_poison_next;
    page->link.prev = lru_poison_prev;
    zone_counter_mod(z, stat_lru_first + list, -1);
}

void page_lru_remove_at_free(page_record* page) {
    zone_record* z = page_zone(page);
    spinlock_irqsave_guard g(&z->lru_lock);
    // Testing and clearing under the lock decides whether the page is still on a list; a page that
    // is not has nothing to unlink.
    if (!page_flag_test_clear(page, pg_lru)) return;
    // Read the list before the two marks below are cleared, because it is computed from them. With
    // pg_active gone, a page on list 3 would be taken for one on list 2.
    int list = page_lru_list(page);
    page_flag_clear(page, pg_unevictable);
    page_flag_clear(page, pg_active);
    lru_unlink(z, page, list);
}

// Drops one reference from each page and frees together those whose count reached zero. The LRU
// lock is taken only for a dying page still on a list, and is then kept across following pages of
// the same zone.
void page_release_array(page_record** pages, u32 count, bool cold) {
    list_node to_free;
    list_init(&to_free);
    {
        lru_lock_switcher locks;
        for (u32 i = 0; i < count; i++) {
            page_record* p = pages[i];
            if (page_flag_test(p, pg_head) || page_flag_test(p, pg_tail)) {
                // The compound drop runs without the LRU lock; page_lru_remove_at_free, for one,
                // acquires that lock itself.
                locks.release();
                page_ref_drop_compound(p);
                continue;
            }
            if (!page_ref_put_test(p)) continue;
            if (page_flag_test(p, pg_lru)) {
                zone_record* z = page_zone(p);
                locks.hold(z);
                page_flag_clear(p, pg_lru);
                int list = page_lru_list(p);
                page_flag_clear(p, pg_unevictable);
                page_flag_clear(p, pg_active);
                lru_unlink(z, p, list);
            }
            // The free list reuses the link that held the page on its LRU list, so the unlinking
            // above has to come first.
            list_add(&p->link, &to_free);
        }
    }
    page_list_free(&to_free, cold);
}

void page_list_release(list_node* list) {
    while (!list_empty(list)) {
        page_record* p = page_of(list->prev);
        // Unlink before dropping the reference: if it is the last one, the page and its link are
        // no longer ours to touch.
        list_del(&p->link);
        p->link.next = lru_poison_next;
        p->link.prev = lru_poison_prev;
        page_ref_drop(p);
    }
}

// The page is not on a list when this returns: pg_lru is set only when the batch is flushed. The
// batch takes its own reference, and the caller keeps its own.
void lru_add_deferred(page_record* page, int list) {
    batch_ref_take(page);
    preempt_disable();
    page_batch* b = &this_cpu(lru_batches).add[list];
    batch_append(b, page, lru_add_one, reinterpret_cast<void*>(uptr(list)));
    preempt_enable();
}

void lru_add_page_fresh(page_record* page, int list) {
    // Linking sets marks but never clears them. A stale pg_active on a page added to list 2 would
    // make page_lru_list answer 3, and a later unlink would lower the wrong count.
    if (page_flag_test(page, pg_active))
        page_flag_clear(page, pg_active);
    else if (page_flag_test(page, pg_unevictable))
        page_flag_clear(page, pg_unevictable);
    lru_add_deferred(page, list);
}

void lru_add_fresh_run(page_record* const* pages, u32 n, int list) {
    lru_lock_switcher locks;
    // The list's count moves once for each zone's stretch of the run.
    zone_record* counted = nullptr;
    long added = 0;
    for (u32 i = 0; i < n; i++) {
        page_record* page = pages[i];
        if (page_flag_test(page, pg_active))
            page_flag_clear(page, pg_active);
        else if (page_flag_test(page, pg_unevictable))
            page_flag_clear(page, pg_unevictable);
        zone_record* z = page_zone(page);
        // For zones A, A, A, B, B, the first B adds 3 to A's count while A's lock is still held,
        // and the 2 for B are added after the loop. An empty run changes no count.
        if (z != counted) {
            if (added)
                zone_counter_mod(counted, stat_lru_first + list, added);
            counted = z;
            added = 0;
        }
        locks.hold(z);
        lru_link_uncounted(z, page, list);
        ++added;
    }
    if (added)
        zone_counter_mod(counted, stat_lru_first + list, added);
}

void lru_add_unevictable(page_record* page) {
    zone_record* z = page_zone(page);
    // Marks and linking happen under one hold, so page_lru_remove_at_free, which takes the same
    // lock, sees both or neither.
    spinlock_irqsave_guard g(&z->lru_lock);
    page_flag_set(page, pg_unevictable);
    page_flag_set(page, pg_lru);
    lru_link(z, page, lru_unevictable, false);
}

void page_activate(page_record* page) {
    if (!movable_evictable(page)) return;
    batch_ref_take(page);
    preempt_disable();
    batch_append(&this_cpu(lru_batches).activate, page, lru_activate_one, nullptr);
    preempt_enable();
}

// The first access sets pg_referenced; the second, on an inactive page, queues the activation and
// clears it. A referenced page still waiting in an add batch has no pg_lru yet, so it just stays
// referenced. Active and unevictable pages only gain the mark.
void page_record_access(page_record* page) {
    if (!page_flag_test(page, pg_active) && !page_flag_test(page, pg_unevictable) &&
        page_flag_test(page, pg_referenced) && page_flag_test(page, pg_lru)) {
        page_activate(page);
        page_flag_clear(page, pg_referenced);
    } else if (!page_flag_test(page, pg_referenced)) {
        page_flag_set(page, pg_referenced);
    }
}

void page_rotate_reclaimable(page_record* page) {
    if (page_flag_test(page, pg_locked) || page_flag_test(page, pg_dirty) || !movable_evictable(page)) return;
    batch_ref_take(page);
    // The end of write-back may run in interrupt context.
    u32 irq = irq_save();
    page_batch* b = &this_cpu(lru_batches).rotate;
    b->pages[b->count++] = page;
    if (b->count == page_batch_capacity) lru_rotate_batch_flush(b);
    irq_restore(irq);
}

void page_deactivate(page_record* page) {
    if (page_flag_test(page, pg_unevictable)) return;
    // The caller need not hold a reference, so a page whose count is already zero is skipped.
    if (!ref_take_unless_zero(page)) return;
    preempt_disable();
    batch_append(&this_cpu(lru_batches).deactivate, page, lru_deactivate_one, nullptr);
    preempt_enable();
}

void lru_drain_cpu(int cpu) {
    lru_page_batches* set = per_cpu_ptr(&lru_batches, cpu);
    // Additions go first so that pages waiting there get pg_lru; the later callbacks ignore pages
    // without it. Activation comes last, so a page waiting in both of the last two batches ends up
    // active.
    for (int l = 0; l < lru_list_count; l++)
        if (set->add[l].count) lru_add_batch_flush(&set->add[l], l);
    if (set->rotate.count) {
        // Only this batch is guarded here against its interrupt-time user. For the others, the
        // caller must make sure that CPU is not appending meanwhile.
        u32 irq = irq_save();
        lru_rotate_batch_flush(&set->rotate);
        irq_restore(irq);
    }
    if (set->deactivate.count) page_batch_move_each(&set->deactivate, lru_deactivate_one, nullptr);
    if (set->activate.count) page_batch_move_each(&set->activate, lru_activate_one, nullptr);
}

void lru_drain_this_cpu() {
    // The add, activate and deactivate batches are kept with preemption off only: an interrupt
    // draining them could land in the middle of an append or of a batch's move and put its
    // pages on their lists twice. Other CPUs' batches are drained through work on each CPU.
    KERN_ASSERT(!in_hardirq() && !in_serving_softirq() && !in_nmi());
    preempt_disable();
    lru_drain_cpu(this_cpu_id());
    preempt_enable();
}

void lru_batches_forget() {
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        lru_page_batches* set = per_cpu_ptr(&lru_batches, cpu);
        for (auto& b : set->add) b.count = 0;
        set->rotate.count = set->activate.count = set->deactivate.count = 0;
    }
}

void lru_drain_work(work_item*) { lru_drain_this_cpu(); }

int lru_drain_all_cpus() { return work_run_on_each_cpu(lru_drain_work); }

void page_batch_release(page_batch* batch) {
    // Waiting batches hold references of their own. Applying them first lets the release below be
    // the last one for pages that were queued on this CPU. It also means this must not be called
    // from interrupt context.
    lru_drain_this_cpu();
    page_release_array(batch->pages, batch->count, batch->cold);
    batch->count = 0;
}

u32 page_batch_lookup(page_batch* batch, file_mapping_record* mapping, u32 start, u32 n) {
    // The pages array has fourteen slots, so a request for 20 finds at most 14 and the caller has
    // to loop. The batch's cold field is not set here, though page_batch_release reads it.
    if (n > page_batch_capacity) n = page_batch_capacity;
    batch->count = page_cache_find_batch(mapping, start, n, batch->pages);
    return batch->count;
}

u32 page_batch_lookup_tagged(page_batch* batch, file_mapping_record* mapping, u32* index, u32 tag, u32 n) {
    if (n > page_batch_capacity) n = page_batch_capacity;
    batch->count = page_cache_find_tagged_batch(mapping, index, tag, n, batch->pages);
    return batch->count;
}

void unevictable_pages_recheck(page_record** pages, u32 count) {
    u32 moved = 0;
    {
        lru_lock_switcher locks;
        for (u32 i = 0; i < count; i++) {
            page_record* p = pages[i];
            zone_record* z = page_zone(p);
            locks.hold(z);
            // Tested under the lock, since the page may have left the unevictable list before its
            // zone's lock was taken.
            if (!page_flag_test(p, pg_lru) || !page_flag_test(p, pg_unevictable)) continue;
            if (page_flag_test(p, pg_mlocked)) continue;
            auto* m = static_cast<file_mapping_record*>(p->owner);
            // The low bit of owner marks an anonymous page, whose owner is not a file mapping; m
            // is dereferenced only when that bit is clear. A page with no owner passes and is
            // moved.
            bool anon = uptr(p->owner) & 1;
            if (m && !anon && (m->flags & mapping_flag_unevictable)) continue;
            page_flag_clear(p, pg_unevictable);
            // The page goes to the head of its inactive list, 0 or 2, never straight to an active
            // one.
            lru_unlink(z, p, lru_unevictable);
            lru_link(z, p, page_lru_base(p), false);
            moved++;
        }
    }
    preempt_disable();
    memory_event_add(ev_unevictable_rescued, moved);
    memory_event_add(ev_unevictable_scanned, count);
    preempt_enable();
}

}  // namespace kern
