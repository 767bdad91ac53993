// User page tables: allocation on demand, removal of ranges, table freeing and fork copy.
//
// Removal clears entries under the table lock and queues the pages on an unmap batch; the
// batch flushes the TLBs of every CPU that may hold the space before any page goes back to the
// allocator, so no CPU can still write a page that was handed out again.
#include "memory/groups/memgroup.h"
#include "memory/space/pagetable.h"

#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/log/taint.h"
#include "irq_time/time/tick.h"
#include "core/process/task_record.h"
#include "memory/cache/file_index.h"
#include "memory/huge/huge_pages.h"
#include "memory/space/mm_assert.h"
#include "memory/pages/page_alloc.h"
#include "memory/cache/page_cache.h"
#include "memory/space/rmap.h"
#include "sched/core/run_queue.h"
#include "x86/paging/memtype.h"

namespace kern {

page_record* zero_page = nullptr;
// pte_normal_page compares against this frame number to recognise mappings of the shared zero
// page, which are neither counted nor referenced per mapping.
u32 zero_page_frame = 0;
u32 pte_bad_reports = 0;
u32 unmap_batch_flushes = 0;

namespace {

// At most this many bad-entry reports are printed in a run; later ones are only counted until the
// window that began with the run's first report has passed.
constexpr u32 report_burst = 60;
constexpr u32 report_window_ticks = 6000;
u32 report_window_start = 0;
u32 report_run = 0;
u32 report_suppressed = 0;

void resident_add(address_space_record* space, int item, s32 n) {
    // The counters are atomic but relaxed: they are plain statistics and order no other memory
    // access. A zero change skips the locked write altogether.
    if (n) __atomic_fetch_add(&space->resident[item], n, __ATOMIC_RELAXED);
}

void page_table_pages_add(address_space_record* space, s32 n) {
    __atomic_fetch_add(&space->table_pages, n, __ATOMIC_RELAXED);
}

}  // namespace

int zero_page_init() {
    page_record* p = pages_alloc(alloc_kernel | alloc_zero, 0);
    if (!p) return -enomem;
    page_flag_set(p, pg_reserved);
    page_flag_set(p, pg_uptodate);
    zero_page = p;
    zero_page_frame = page_to_pfn(p);
    return 0;
}

bool top_entry_bad(u64 e) { return (e >> 32) >= 4096 || (e & 0xf98); }
// The mask leaves out bit 2, so the user bit may be set or clear, while the other low bits must
// match exactly. Low bits 0x067 give 0x063 and pass; 0x0e7, which has the large-page bit, gives
// 0x0e3 and counts as bad. Walkers must therefore turn huge regions aside before they test middle
// entries.
bool middle_entry_bad(u64 e) { return (e >> 32) >= 4096 || (e & 0xffb) != 0x63; }

// Nine address bits pick the slot at each of the two lower levels. For 0x40203000 the middle index
// is 0x201 & 511 = 1 and the last index is 0x40203 & 511 = 3.
u64* middle_entry_of(u64 top, uptr address) { return table_of(top) + ((address >> 21) & 511); }
u64* last_entry_of(u64 middle, uptr address) { return table_of(middle) + ((address >> 12) & 511); }

int pagetable_middle_alloc(address_space_record* space, u64* top, uptr) {
    // The page is allocated before the spinlock is taken, since a normal kernel allocation may
    // sleep. Two threads can therefore both arrive with a table; the slot is tested again under
    // the lock, and the loser frees its page and still returns 0, because a table is in place
    // either way.
    void* t = page_get_zeroed(alloc_kernel);
    if (!t) return -enomem;
    spinlock_acquire(&space->table_lock);
    bool used = false;
    if (!pte_read(top)) {
        pgd_slot_populate(space, top, t);
        used = true;
    }
    spinlock_release(&space->table_lock);
    if (!used) pages_free_by_address(t, 0);
    return 0;
}

int pagetable_entry_table_alloc(address_space_record* space, region_record*, u64* middle, uptr) {
    page_record* p = user_pte_page_alloc();
    if (!p) return -enomem;
    u64 v = page_table_phys(page_address(p)) | pte_table_flags;
    spinlock_acquire(&space->table_lock);
    // Only the thread whose swap from zero succeeds adds to the table count, which
    // pagetables_free_range later takes down by one per table. The loser gives back both the zone
    // counter and its page reference.
    bool used = __sync_bool_compare_and_swap(middle, u64(0), v);
    if (used) page_table_pages_add(space, 1);
    spinlock_release(&space->table_lock);
    if (!used) {
        page_zone_counter_dec(p, zone_stat_page_tables);
        page_ref_drop(p);
    }
    return 0;
}

// Takes no lock and allocates nothing. The result points at the slot, which may itself hold zero,
// and a caller that needs the entry to stay stable must provide its own exclusion.
u64* pagetable_entry_find(address_space_record* space, uptr address) {
    u64 top = pte_read(top_entry_of(space, address));
    if (!top || top_entry_bad(top)) return nullptr;
    u64 mid = pte_read(middle_entry_of(top, address));
    if (!mid || middle_entry_bad(mid)) return nullptr;
    return last_entry_of(mid, address);
}

// On success this returns with the space's table_lock held, and the caller must release it; on
// nullptr the lock is not held. Missing tables are created first because both allocators may sleep
// and take that same lock themselves.
u64* pagetable_locked_entry(address_space_record* space, uptr address) {
    u64* top = top_entry_of(space, address);
    if (!pte_read(top) && pagetable_middle_alloc(space, top, address)) return nullptr;
    u64 t = pte_read(top);
    if (top_entry_bad(t)) return nullptr;
    u64* mid = middle_entry_of(t, address);
    if (!pte_read(mid) && pagetable_entry_table_alloc(space, nullptr, mid, address)) return nullptr;
    u64 m = pte_read(mid);
    if (middle_entry_bad(m)) return nullptr;
    spinlock_acquire(&space->table_lock);
    return last_entry_of(m, address);
}

// A null result means there is no page record to count, reference or unmap; it does not mean the
// entry is empty. Raw frames and the zero page give null silently, other special entries and
// frames beyond the limit are reported as well.
page_record* pte_normal_page(region_record* r, uptr address, u64 entry) {
    u32 frame = u32(pte_frame(entry));
    if (entry & pte_special) {
        if ((r->flags & (rf_raw_frames | rf_mixed)) || frame == zero_page_frame) return nullptr;
        pte_report_bad(r, address, entry, nullptr);
        return nullptr;
    }
    // The limit is tested on the full frame number, not on the 32-bit copy above, so a corrupt
    // entry with high bits set cannot be cut down to a plausible frame.
    if (pte_frame(entry) >= page_frame_limit) {
        pte_report_bad(r, address, entry, nullptr);
        return nullptr;
    }
    return pfn_to_page(frame);
}

void pagetable_top_clear_bad(u64* entry) {
    log_printf(KERN_ERR "bad top-level entry %p(%016llx)\n", static_cast<void*>(entry),
               static_cast<unsigned long long>(pte_read(entry)));
    pte_store(entry, 0);
    taint_flag_add(taint_bad_page);
}

void pagetable_top_report_bad(u64* entry) {
    log_printf(KERN_ERR "bad top-level entry %p(%016llx)\n", static_cast<void*>(entry),
               static_cast<unsigned long long>(pte_read(entry)));
}

namespace {
// Kernel tables belong to no single address space, so their installation is serialised by this
// lock instead of a space's table_lock.
spinlock kernel_table_lock = SPINLOCK_INIT("kernel_table_lock");
}  // namespace

int pagetable_kernel_entry_table_alloc(u64* middle, uptr) {
    void* t = kernel_pte_page_alloc();
    if (!t) return -enomem;
    u64 v = page_table_phys(t) | pte_table_flags;
    spinlock_acquire(&kernel_table_lock);
    bool used = __sync_bool_compare_and_swap(middle, u64(0), v);
    spinlock_release(&kernel_table_lock);
    if (!used) pages_free_by_address(t, 0);
    return 0;
}

void pagetable_middle_clear_bad(u64* entry) {
    log_printf(KERN_ERR "bad middle entry %p(%016llx)\n", static_cast<void*>(entry),
               static_cast<unsigned long long>(pte_read(entry)));
    pte_take(entry);
    taint_flag_add(taint_bad_page);
}

void pte_report_bad(region_record* r, uptr address, u64 entry, page_record* page) {
    pte_bad_reports++;
    u32 now = u32(tick_count_read());
    if (report_run >= report_burst) {
        // The unsigned difference stays right when the tick counter wraps. If a run of 60 began at
        // tick 1000, reports up to tick 6999 are only counted; one at tick 7000 prints the
        // suppressed total and starts a new run. Suppressed reports still set the taint flag.
        if (now - report_window_start < report_window_ticks) {
            report_suppressed++;
            taint_flag_add(taint_bad_page);
            return;
        }
        if (report_suppressed)
            log_printf(KERN_ALERT "bad page map: %u messages suppressed\n", report_suppressed);
        report_suppressed = 0;
        report_run = 0;
    }
    if (report_run++ == 0) report_window_start = now;
    task_record* t = current_task();
    log_printf(KERN_ALERT "bad page map in process %s: entry %016llx at %#x\n", t ? t->command_name : "?",
               static_cast<unsigned long long>(entry), unsigned(address));
    if (page) page_record_dump(page);
    if (r)
        log_printf(KERN_ALERT "region flags %#x anon %p file %p index %#x\n", r->flags,
                   static_cast<void*>(r->anon), static_cast<void*>(r->file),
                   region_linear_index(r, address));
    dump_call_stack();
    taint_flag_add(taint_bad_page);
}

// Unmap batches --------------------------------------------------------------------------

void unmap_batch_begin(unmap_batch* b, address_space_record* space, bool full) {
    b->space = space;
    b->full_teardown = full;
    b->flags = __builtin_popcount(cpu_online_word) == 1 ? unmap_fast_mode : 0;
    b->first.next = nullptr;
    b->first.count = 0;
    b->first.capacity = unmap_batch_inline;
    b->active = &b->first;
    b->extra_count = 0;
}

namespace {
// The inline part and the extra pages are walked through the same type, so their leading fields
// and page array must keep the same layout.
page_record** batch_slots(unmap_batch_inline_part* p) { return p->pages; }
}  // namespace

// One CPU gathers too: the unmap may be preempted, and a thread of the same space switched in
// on this CPU keeps its CR3 and with it the stale entries, so a page freed before the flush
// could be read and written there after it was handed to someone else.
u32 unmap_batch_add_page(unmap_batch* b, page_record* page) {
    unmap_batch_inline_part* a = b->active;
    // The page is stored before any test for room, so it is queued even when the result is 0. A
    // zero return obliges the caller to flush before adding again, because the active part is then
    // full.
    batch_slots(a)[a->count++] = page;
    if (a->count < a->capacity) return a->capacity - a->count;
    if (!a->next) {
        if (b->extra_count >= unmap_batch_extra_max) return 0;
        // table_range_unmap calls this with the table lock held, so the allocation must not sleep.
        // Failure is harmless: the caller sees a full batch, flushes and goes on.
        auto* n = static_cast<unmap_batch_page*>(pages_get_free_address(alloc_atomic | alloc_no_warn, 0));
        if (!n) return 0;
        n->next = nullptr;
        n->count = 0;
        n->capacity = unmap_batch_extra_capacity;
        a->next = n;
        b->extra_count++;
    }
    b->active = reinterpret_cast<unmap_batch_inline_part*>(a->next);
    b->active->count = 0;
    return b->active->capacity;
}

void unmap_batch_flush(unmap_batch* b) {
    // Without this flag nothing is flushed and queued pages stay queued, so whoever clears an
    // entry must set it before adding the page.
    if (!(b->flags & unmap_flush_needed)) return;
    b->flags &= u8(~unmap_flush_needed);
    mm_tlb_flush(b->space);
    for (unmap_batch_inline_part* p = &b->first; p; p = reinterpret_cast<unmap_batch_inline_part*>(p->next)) {
        for (u32 i = 0; i < p->count; i++) page_ref_drop(batch_slots(p)[i]);
        p->count = 0;
        // Parts after the active one hold no pages of this round. They stay linked, so that adding
        // pages after a flush reuses them instead of allocating again; unmap_batch_end frees them.
        if (p == b->active) break;
    }
    unmap_batch_flushes++;
    b->active = &b->first;
}

void unmap_batch_end(unmap_batch* b, uptr, uptr) {
    unmap_batch_flush(b);
    unmap_batch_page* p = b->first.next;
    while (p) {
        unmap_batch_page* n = p->next;
        pages_free_by_address(p, 0);
        p = n;
    }
    b->first.next = nullptr;
    b->extra_count = 0;
}

// Removal ----------------------------------------------------------------------------------

namespace {

// Removes the entries of [start, end) within one last-level table; false when the batch is
// full and must be flushed before going on (the entries up to *stopped were done).
bool table_range_unmap(unmap_batch* b, region_record* r, u64 middle, uptr start, uptr end,
                       unmap_details* details, uptr* stopped) {
    address_space_record* space = r->owner;
    s32 counts[3] = {0, 0, 0};
    bool full = false;
    spinlock_acquire(&space->table_lock);
    uptr a = start;
    // The page loop keeps its counter changes in a local array and applies them once at the end,
    // still under the lock, so a full table costs a few atomic additions instead of one per entry.
    for (; a < end; a += user_page) {
        u64* pte = last_entry_of(middle, a);
        u64 e = pte_read(pte);
        if (!e) continue;
        if (pte_is_present(e)) {
            page_record* page = pte_normal_page(r, a, e);
            if (details && page) {
                // These filters run before the entry is touched, so a page that does not match
                // keeps its mapping. With check_mapping set, private copies survive because their
                // mapping differs from the file's.
                if (details->check_mapping && page_mapping(page) != details->check_mapping) continue;
                if (details->nonlinear && (page->index < details->first_index || page->index > details->last_index))
                    continue;
            }
            u64 old = b->full_teardown ? (*pte = 0, e) : pte_take(pte);
            b->flags |= unmap_flush_needed;
            if (!page) continue;
            // A nonlinear region cannot recompute which file page belonged here, so the index is
            // left behind in the upper 32 bits of a non-present entry. Index 0x12 becomes 0x12 <<
            // 32 with the file-offset bit. A page at its linear position needs no such note.
            if (details && details->nonlinear && page->index != region_linear_index(r, a))
                pte_store(pte, (u64(page->index) << 32) | pte_file_offset);
            if (uptr(page->owner) & 1) {
                counts[resident_anon]--;
            } else {
                // The entry held the only record of writes made through it, so its dirty bit must
                // move to the page before the mapping is forgotten, or the changes could miss
                // writeback. Regions read sequentially do not mark their pages as recently used.
                if (old & pte_dirty) page_mark_dirty(page);
                if ((old & pte_accessed) && !(r->flags & rf_sequential)) page_flag_set(page, pg_referenced);
                counts[resident_file]--;
            }
            rmap_remove(page);
            // A count of -1 stands for no mappings, so anything lower after the removal means that
            // more mappings were removed than were added.
            if (page->map_count < -1) pte_report_bad(r, a, old, page);
            if (unmap_batch_add_page(b, page) == 0) {
                full = true;
                // The current entry is already done and its page queued, so the resume address
                // handed back must be the one after it.
                a += user_page;
                break;
            }
            continue;
        }
        // A selective removal leaves non-present entries alone, because there is no page to test
        // against the filter.
        if (details) continue;
        if (e & pte_file_offset) {
            if (!(r->flags & rf_nonlinear)) pte_report_bad(r, a, e, nullptr);
        } else {
            counts[resident_swap]--;
            pte_report_bad(r, a, e, nullptr);
        }
        pte_take(pte);
    }
    for (int i = 0; i < 3; i++) resident_add(space, i, counts[i]);
    spinlock_release(&space->table_lock);
    *stopped = a;
    return !full;
}

}  // namespace

void region_range_unmap_entries(unmap_batch* b, region_record* r, uptr start, uptr end, u32* accounted,
                                unmap_details* details) {
    // Clamping here lets callers pass one range for a whole list of regions; a region outside the
    // range falls out at the empty test.
    if (start < r->start) start = r->start;
    if (end > r->end) end = r->end;
    if (start >= end) return;
    if ((r->flags & rf_accounted) && accounted) *accounted += u32((end - start) / user_page);
    if (r->flags & rf_raw_frames) memtype_untrack_pfn(r);
    if (r->flags & rf_huge) {
        if (r->file) huge_range_unmap(r, start, end, nullptr);
        return;
    }
    // Details that filter nothing are dropped, so such a call counts as a full removal and clears
    // non-present entries too.
    if (details && !details->check_mapping && !details->nonlinear) details = nullptr;
    address_space_record* space = r->owner;
    uptr a = start;
    while (a < end) {
        uptr top_end = (a & ~(span_1g - 1)) + span_1g;
        // In the last gigabyte of a 32-bit address space the sum wraps to 0, which would otherwise
        // look like a boundary below the current address.
        if (top_end == 0 || top_end > end) top_end = end;
        u64* top = top_entry_of(space, a);
        u64 t = pte_read(top);
        if (!t) {
            a = top_end;
            continue;
        }
        if (top_entry_bad(t)) {
            pagetable_top_clear_bad(top);
            a = top_end;
            continue;
        }
        while (a < top_end) {
            uptr mid_end = (a & ~(span_2m - 1)) + span_2m;
            if (mid_end > top_end) mid_end = top_end;
            u64* mid = middle_entry_of(t, a);
            u64 m = pte_read(mid);
            if (!m) {
                a = mid_end;
                continue;
            }
            if (middle_entry_bad(m)) {
                pagetable_middle_clear_bad(mid);
                a = mid_end;
                continue;
            }
            uptr stopped;
            // When the batch fills inside a table, the flush happens here, after the table lock is
            // released, and the walk resumes at the first entry not yet handled.
            if (!table_range_unmap(b, r, m, a, mid_end, details, &stopped)) {
                unmap_batch_flush(b);
                a = stopped;
                continue;
            }
            a = mid_end;
            // Flushed before giving up the CPU: another thread of this space may run next
            // without reloading CR3, and must not find the removed entries still cached.
            if (preemptible() && need_resched()) {
                unmap_batch_flush(b);
                voluntary_resched();
            }
        }
    }
}

void regions_unmap_pages(unmap_batch* b, region_record* first, uptr start, uptr end, u32* accounted,
                         unmap_details* details) {
    // Pages whose last mapping goes leave their memory group's counter in one step.
    memgroup_uncharge_batch_start();
    // The early stop relies on the list being sorted by address.
    for (region_record* r = first; r && r->start < end; r = r->next)
        region_range_unmap_entries(b, r, start, end, accounted, details);
    memgroup_uncharge_batch_end();
}

void region_range_zap(region_record* r, uptr address, u32 size, unmap_details* details) {
    unmap_batch b;
    address_space_record* space = r->owner;
    unmap_batch_begin(&b, space, false);
    // The peak is brought up to date before the removal, since the counters are about to fall and
    // the present size would otherwise go unrecorded.
    u32 rss = u32(space->resident[0] + space->resident[1]);
    if (rss > space->hiwater_resident) space->hiwater_resident = rss;
    region_range_unmap_entries(&b, r, address, address + size, nullptr, details);
    unmap_batch_end(&b, address, address + size);
}

void regions_range_zap(region_record* r, uptr address, u32 size, unmap_details* details) {
    unmap_batch b;
    address_space_record* space = r->owner;
    unmap_batch_begin(&b, space, false);
    u32 rss = u32(space->resident[0] + space->resident[1]);
    if (rss > space->hiwater_resident) space->hiwater_resident = rss;
    regions_unmap_pages(&b, r, address, address + size, nullptr, details);
    unmap_batch_end(&b, address, address + size);
}

// Table freeing -------------------------------------------------------------------------

void pagetables_free_range(unmap_batch* b, uptr start, uptr end, uptr floor, uptr ceiling) {
    address_space_record* space = b->space;
    // In u64 so the top of the user range (ceiling 0) needs no special case.
    u64 s = start & ~(span_2m - 1);
    if (s < floor) s += span_2m;
    u64 e = end;
    u64 c = ceiling ? u64(ceiling) : u64(user_space_end);
    c &= ~u64(span_2m - 1);
    if (c == 0) return;
    if (e > c) e = c;
    u64 f = (floor + span_2m - 1) & ~u64(span_2m - 1);
    if (s < f) s = f;
    if (s >= e) return;
    for (u64 a = s; a < e;) {
        u64 top_end = (a & ~u64(span_1g - 1)) + span_1g;
        u64* top = top_entry_of(space, uptr(a));
        u64 t = pte_read(top);
        if (!t) {
            a = top_end;
            continue;
        }
        if (top_entry_bad(t)) {
            pagetable_top_clear_bad(top);
            a = top_end;
            continue;
        }
        u64 stop = top_end < e ? top_end : e;
        for (; a < stop; a += span_2m) {
            u64* mid = middle_entry_of(t, uptr(a));
            u64 m = pte_read(mid);
            if (!m) continue;
            if (middle_entry_bad(m)) {
                pagetable_middle_clear_bad(mid);
                continue;
            }
            pte_take(mid);
            // Processors may cache middle entries as well as last-level ones, so detaching a table
            // requires a flush even if it mapped no pages.
            b->flags |= unmap_flush_needed;
            page_table_pages_add(space, -1);
            // The table page goes back only after the flush, like the pages it mapped.
            pte_page_free_gather(b, virt_to_page(table_of(m)));
        }
        a = top_end;
        // The middle tables of the first three gigabytes stay with the directory for its life.
    }
}

void pagetables_free_for_regions(unmap_batch* b, region_record* r, uptr floor, uptr ceiling) {
    while (r) {
        region_record* next = r->next;
        uptr start = r->start;
        // Regions leave the anon and file indexes before their tables are freed, so that a walk
        // such as file_mappings_unmap_range cannot reach a table that is going away.
        anon_region_unlink(r);
        region_file_index_unlink(r);
        // Neighbours within two megabytes are handled as one range because they may share a table.
        // If one ends at 0xa01000 and the next starts at 0xa80000, separate calls would both spare
        // the table at 0xa00000, one for its ceiling and one for its floor, and it would leak.
        while (next && next->start <= r->end + span_2m && !(next->flags & rf_huge)) {
            r = next;
            next = r->next;
            anon_region_unlink(r);
            region_file_index_unlink(r);
        }
        pagetables_free_range(b, start, r->end, floor, next ? next->start : ceiling);
        floor = r->end;
        r = next;
    }
}

// Fork copy ----------------------------------------------------------------------------

namespace {

void page_reference_for_copy(page_record* page) { page_ref_get(compound_head(page)); }

}  // namespace

int pagetables_copy_for_fork(address_space_record* child, address_space_record* parent, region_record* r) {
    // A region without private pages or special entries is not copied at all: the child can fault
    // its pages in again from the file, which keeps fork short.
    if (!(r->flags & (rf_huge | rf_nonlinear | rf_raw_frames | rf_driver_pages)) && !r->anon) return 0;
    if (r->flags & rf_huge) return huge_tables_copy_for_fork(child, parent, r);
    if (r->flags & rf_raw_frames)
        if (int err = memtype_track_pfn_copy(r)) return err;
    // Private regions that may become writable need copy-on-write even if they are read-only now,
    // since a later protection change could allow writes.
    bool cow = (r->flags & (rf_shared | rf_may_write)) == rf_may_write;
    bool flushed = false;
    for (uptr a = r->start; a < r->end;) {
        uptr mid_end = (a & ~(span_2m - 1)) + span_2m;
        if (mid_end > r->end || mid_end == 0) mid_end = r->end;
        u64* ptop = top_entry_of(parent, a);
        u64 t = pte_read(ptop);
        if (!t || top_entry_bad(t)) {
            if (t) pagetable_top_clear_bad(ptop);
            a = (a & ~(span_1g - 1)) + span_1g;
            if (a == 0) break;
            continue;
        }
        u64* pmid = middle_entry_of(t, a);
        u64 m = pte_read(pmid);
        if (!m || middle_entry_bad(m)) {
            if (m) pagetable_middle_clear_bad(pmid);
            a = mid_end;
            continue;
        }
        u64* cpte = pagetable_locked_entry(child, a);
        if (!cpte) {
            // The tables copied so far took the parent's write bits: flush those even so.
            if (flushed) mm_tlb_flush(parent);
            return -enomem;
        }
        // The child's lock is held; the parent's is taken second, as every copy does.
        spinlock_acquire(&parent->table_lock);
        s32 counts[3] = {0, 0, 0};
        // The slot pointer advances together with the address, including on every continue, and
        // never leaves the child's table because the loop ends at the two-megabyte boundary.
        for (; a < mid_end; a += user_page, cpte++) {
            u64* ppte = last_entry_of(m, a);
            u64 e = pte_read(ppte);
            if (!e) continue;
            if (!pte_is_present(e)) {
                if (!(e & pte_file_offset)) counts[resident_swap]++;
                pte_store(cpte, e);
                continue;
            }
            if (cow && (e & pte_write)) {
                // The write bit lies in the low half of the entry, so a locked 32-bit operation
                // clears it without losing accessed or dirty bits that another processor sets
                // meanwhile. The local copy is changed too, so the child's entry is also read-only
                // and either side faults on its first write.
                __atomic_fetch_and(reinterpret_cast<u32*>(ppte), ~u32(pte_write), __ATOMIC_SEQ_CST);
                e &= ~pte_write;
                flushed = true;
            }
            // For shared pages the parent's entry keeps the dirty bit and will pass it on, so the
            // child starts clean. The accessed bit is dropped for the child in all cases.
            if (r->flags & rf_shared) e &= ~pte_dirty;
            e &= ~pte_accessed;
            // Entries without a page record, such as the zero page, are still copied below, but
            // take no reference and change no counter. For compound pages the reference goes to
            // the head while the map count belongs to the individual page.
            if (page_record* page = pte_normal_page(r, a, e)) {
                page_reference_for_copy(page);
                __atomic_fetch_add(&page->map_count, 1, __ATOMIC_RELAXED);
                counts[(uptr(page->owner) & 1) ? resident_anon : resident_file]++;
            }
            pte_store(cpte, e);
        }
        for (int i = 0; i < 3; i++) resident_add(child, i, counts[i]);
        spinlock_release(&parent->table_lock);
        spinlock_release(&child->table_lock);
    }
    // The parent's entries lost their write bit: no CPU may keep writing through old ones.
    if (flushed) mm_tlb_flush(parent);
    return 0;
}

}  // namespace kern

namespace kern {

void file_mappings_unmap_range(file_mapping_record* m, u64 start, u64 length, bool even_private) {
    if (start >= page_cache_byte_limit) return;  // no page index reaches it: nothing is mapped there
    u32 first = u32(start / user_page);
    u32 count = u32((length + user_page - 1) / user_page);
    // Indexes are 32 bits wide, so a range reaching past the last one is cut to end there. If
    // first is 0 the count itself becomes 0, and the subtraction below wraps to the highest index
    // as wanted.
    if ((start + length + user_page - 1) / user_page > 0xffffffffull) count = u32(0x100000000ull - first);
    u32 last = first + count - 1;
    // A length of 0 means everything from start onward: start 0x5000 gives first 5, count 0 and
    // last 4, which is below first and becomes the highest index.
    if (last < first) last = ~0u;
    // With even_private the mapping filter is null, so private copies of the file's pages are
    // removed along with the shared ones.
    unmap_details d = {nullptr, even_private ? nullptr : m, first, last};
    mutex_acquire(&m->region_mutex);
    for (region_record* r = nullptr; (r = mapping_index_next(&m->region_index, r, first, last));) {
        u32 rfirst = r->page_offset;
        u32 rlast = r->page_offset + region_pages(r) - 1;
        u32 from = first > rfirst ? first : rfirst;
        u32 to = last < rlast ? last : rlast;
        // The overlap in file pages is turned into addresses. For a region of 8 pages at offset 10
        // and a range of 12 to 14, the removal starts 2 pages into the region and covers 3 pages.
        uptr a = r->start + uptr(from - rfirst) * user_page;
        region_range_zap(r, a, (to - from + 1) * user_page, &d);
    }
    list_for_each(n, &m->nonlinear_regions) {
        region_record* r = list_entry(n, region_record, index_node.list.link);
        unmap_details nd = {r, d.check_mapping, first, last};
        // In a nonlinear region an address does not tell which file page it maps, so the whole
        // region is scanned and the index range in the details picks the pages.
        region_range_zap(r, r->start, u32(r->end - r->start), &nd);
    }
    mutex_release(&m->region_mutex);
}

}  // namespace kern
