// Pinning a few user pages of the running task for a short use (user locks keying a shared
// word, direct transfers): a lockless walk of the page tables with interrupts off, and the
// ordinary pin under the region semaphore for whatever the walk could not take.
//
// With interrupts off this processor cannot acknowledge the shoot-down that precedes freeing a
// page table, so the tables walked stay in place; each page's entry is read again after its
// reference was taken, and a page whose entry changed meanwhile is let go.
#include "base/hw.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/space/address_space.h"
#include "memory/space/fault.h"
#include "memory/space/pagetable.h"
#include "x86/paging/huge_entry.h"
#include "x86/paging/page_table.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

bool ref_get_unless_zero(page_record* p) {
    u32 c = __atomic_load_n(&p->ref_count, __ATOMIC_RELAXED);
    while (c)
        if (__atomic_compare_exchange_n(&p->ref_count, &c, c + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return true;
    return false;
}

// The base pages of one 2 MB entry from a on, until its end or the range's: each tail pinned
// through its map count, the head's count raised once for all. 0 when the entry will not do.
long huge_walk(u64* slot, u64 e, uptr a, uptr end, u64 need, page_record** pages) {
    if ((e & need) != need) return 0;
    u32 frame = u32((e & pte_frame_mask) >> page_shift);
    if (frame >= page_frame_limit) return 0;
    page_record* head = pfn_to_page(frame);
    uptr stop = (a & ~uptr(span_2m - 1)) + span_2m;
    if (stop > end || stop == 0) stop = end;
    u32 refs = u32((stop - a) / user_page);
    u32 c = __atomic_load_n(&head->ref_count, __ATOMIC_RELAXED);
    do {
        if (!c) return 0;
    } while (!__atomic_compare_exchange_n(&head->ref_count, &c, c + refs, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    if (pte_read(slot) != e) {
        for (u32 i = 0; i < refs; i++) page_ref_drop(head);
        return 0;
    }
    u32 first = u32((a & (span_2m - 1)) / user_page);
    for (u32 i = 0; i < refs; i++) {
        page_record* p = head + first + i;
        if (page_flag_test(p, pg_tail)) __atomic_fetch_add(&p->map_count, 1, __ATOMIC_RELAXED);
        pages[i] = p;
    }
    page_flag_set(head, pg_referenced);
    return long(refs);
}

// The pages of [start, end) the tables map as the request needs, from start on, until the
// first that cannot be taken without a fault: how many were pinned.
long walk(address_space_record* space, uptr start, uptr end, bool write, page_record** pages) {
    long n = 0;
    u64 need = pte_present | pte_user | (write ? pte_write : 0);
    for (uptr a = start; a < end; a += user_page) {
        u64 top = pte_read(top_entry_of(space, a));
        // Bit 7 of a top-level entry is reserved in PAE: such an entry is left to the slow path.
        if (!(top & pte_present) || (top & pte_large)) break;
        u64* mid = middle_entry_of(top, a);
        u64 middle = pte_read(mid);
        if (!(middle & pte_present)) break;
        if (middle & pte_large) {
            long got = huge_walk(mid, middle, a, end, need, pages + n);
            if (!got) break;
            n += got;
            a += uptr(got - 1) * user_page;
            continue;
        }
        u64* slot = last_entry_of(middle, a);
        u64 e = pte_read(slot);
        if ((e & need) != need || (e & pte_special)) break;
        u32 frame = u32((e & pte_frame_mask) >> page_shift);
        if (frame >= page_frame_limit) break;
        page_record* page = pfn_to_page(frame);
        if (page_flag_test(page, pg_tail) || !ref_get_unless_zero(page)) break;
        if (pte_read(slot) != e) {
            page_ref_drop(page);
            break;
        }
        pages[n++] = page;
    }
    return n;
}

}  // namespace

long user_pages_pin_fast(uptr start, long count, bool write, page_record** pages) {
    start &= ~uptr(user_page - 1);
    if (count <= 0) return 0;
    uptr end = start + uptr(count) * user_page;
    if (end < start) return -efault;
    address_space_record* space = current_address_space();
    long pinned = 0;
    if (space && end - 1 <= current_thread()->user_address_limit) {
        u32 flags = irq_save();
        pinned = walk(space, start, end, write, pages);
        irq_restore(flags);
    }
    if (pinned == count) return pinned;
    long rest = user_pages_pin_current(start + uptr(pinned) * user_page, count - pinned, write, pages + pinned);
    if (pinned) return rest > 0 ? pinned + rest : pinned;
    return rest;
}

long user_pages_pin_fast_irqsafe(uptr start, long count, bool write, page_record** pages) {
    start &= ~uptr(user_page - 1);
    if (count <= 0) return 0;
    uptr end = start + uptr(count) * user_page;
    if (end < start) return 0;
    address_space_record* space = current_address_space();
    if (!space || end - 1 > current_thread()->user_address_limit) return 0;
    u32 flags = irq_save();
    long pinned = walk(space, start, end, write, pages);
    irq_restore(flags);
    return pinned;
}

}  // namespace kern
