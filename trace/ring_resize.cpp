// Resets, the exchange of CPU buffers between rings, resizing and the list check.
#include "core/kernel/cpu_hotplug.h"
#include "trace/ring_internal.h"

namespace kern {

// Works on the page lists of whole CPU buffers: empties them, swaps them between two rings, and
// adds or drops pages. Resets and resizes end in the same function, which makes the anchor page
// head, tail and commit page at once and links the reader page to itself, the mark of one never
// swapped in. Other pages keep old counters, since a writer clears a page when the tail moves onto
// it. The head flag is set last, after the loop has cleared the old ones. Recorded events are
// lost, so callers keep readers and writers off.
void ring_cpu_pages_reset(trace_ring_cpu* b) {
    ring_page_desc* anchor = b->pages;
    ring_page_desc* p = anchor;
    do {
        p->next &= ~ring_page_flag_mask;
        p->head_overrun = 0;
        p = ring_link_page(p->next);
    } while (p != anchor);
    b->head_page = b->tail_page = b->commit_page = anchor;
    local_set(&anchor->write, 0);
    local_set(&anchor->entries, 0);
    anchor->read = 0;
    anchor->real_end = 0;
    anchor->page->commit = 0;
    ring_page_desc* r = b->reader_page;
    r->next = ring_link_of(r, 0);
    r->prev = r;
    local_set(&r->write, 0);
    local_set(&r->entries, 0);
    r->read = 0;
    r->real_end = 0;
    r->page->commit = 0;
    r->head_overrun = 0;
    b->lost_events = b->last_overrun = 0;
    local_set(&b->bytes_written, 0);
    local_set(&b->commit_overrun, 0);
    local_set(&b->overrun, 0);
    local_set(&b->entries, 0);
    local_set(&b->committing, 0);
    local_set(&b->commits, 0);
    b->entries_read = b->bytes_read = 0;
    b->write_stamp = b->read_stamp = 0;
    anchor->prev->next |= ring_page_flag_head;
}

// Checks that next and prev agree all round the ring. Flags are stripped first so that links
// compare as plain pointers, then the head flag goes back in front of head_page, which must
// therefore be a page of this ring. While it is missing, a search for the head finds nothing, so
// the buffer must be quiet.
int ring_pages_check(trace_ring_cpu* b) {
    trace_ring* ring = b->ring;
    ring_page_desc* anchor = b->pages;
    ring_page_desc* p = anchor;
    do {
        p->next &= ~ring_page_flag_mask;
        p = ring_link_page(p->next);
    } while (p != anchor);
    p = anchor;
    do {
        ring_page_desc* n = ring_link_page(p->next);
        if (RING_FAULT_IF(ring, ring_link_flags(p->next) || n->prev != p)) return -1;
        if (RING_FAULT_IF(ring, ring_link_page(p->prev->next) != p)) return -1;
        p = n;
    } while (p != anchor);
    b->head_page->prev->next |= ring_page_flag_head;
    return 0;
}

void ring_reset_cpu(trace_ring* ring, int cpu) {
    trace_ring_cpu* b = ring_cpu_of(ring, cpu);
    if (!b) return;
    __atomic_add_fetch(&b->record_disabled, 1, __ATOMIC_SEQ_CST);
    {
        ring_reader_guard g(b);
        // An open reservation still points into these pages, so the reset is given up and the
        // events stay. The reader guard is taken before the buffer lock, the same order as
        // elsewhere.
        if (!RING_FAULT_IF(ring, local_read(&b->committing) != 0)) {
            ring_buffer_lock_guard l(b);
            ring_cpu_pages_reset(b);
        }
    }
    __atomic_sub_fetch(&b->record_disabled, 1, __ATOMIC_SEQ_CST);
}

void ring_reset(trace_ring* ring) {
    for (int cpu = 0; cpu < ring->cpu_count; cpu++)
        if (ring->cpu_mask & (1u << cpu)) ring_reset_cpu(ring, cpu);
}

// Returns 0, -22 for a missing buffer or unequal page counts, -11 when recording is off somewhere,
// -16 when a writer is busy. The counts must match because ring->pages is one number for all CPUs
// of a ring.
int ring_swap_cpu(trace_ring* a, trace_ring* b, int cpu) {
    trace_ring_cpu* ba = ring_cpu_of(a, cpu);
    trace_ring_cpu* bb = ring_cpu_of(b, cpu);
    if (!ba || !bb || a->pages != b->pages) return -22;
    if (__atomic_load_n(&ring_buffers_state, __ATOMIC_ACQUIRE) != 1 ||
        __atomic_load_n(&a->record_disabled, __ATOMIC_ACQUIRE) || __atomic_load_n(&b->record_disabled, __ATOMIC_ACQUIRE) ||
        __atomic_load_n(&ba->record_disabled, __ATOMIC_ACQUIRE) || __atomic_load_n(&bb->record_disabled, __ATOMIC_ACQUIRE))
        return -11;
    __atomic_add_fetch(&ba->record_disabled, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&bb->record_disabled, 1, __ATOMIC_SEQ_CST);
    int result = -16;
    // A commit looks its buffer up again through ring->buffers, so a swap between reserve and
    // commit would close the reservation on the wrong buffer.
    if (!local_read(&ba->committing) && !local_read(&bb->committing)) {
        __atomic_store_n(&a->buffers[cpu], bb, __ATOMIC_RELEASE);
        __atomic_store_n(&b->buffers[cpu], ba, __ATOMIC_RELEASE);
        // Writers compare this back pointer with the ring they came through and refuse a mismatch.
        ba->ring = b;
        bb->ring = a;
        result = 0;
    }
    // Both buffers writable again whatever the outcome: a busy writer must not leave them off.
    __atomic_sub_fetch(&ba->record_disabled, 1, __ATOMIC_SEQ_CST);
    __atomic_sub_fetch(&bb->record_disabled, 1, __ATOMIC_SEQ_CST);
    return result;
}

namespace {

// Drops n pages from behind the anchor.
void pages_remove(trace_ring_cpu* b, u32 n) {
    ring_reader_guard g(b);
    ring_buffer_lock_guard l(b);
    ring_page_desc* anchor = b->pages;
    ring_page_desc* p = anchor;
    do {
        p->next &= ~ring_page_flag_mask;
        p = ring_link_page(p->next);
    } while (p != anchor);
    for (u32 i = 0; i < n; i++) {
        ring_page_desc* victim = ring_link_page(anchor->next);
        if (RING_FAULT_IF(b->ring, victim == anchor)) break;
        ring_page_desc* after = ring_link_page(victim->next);
        anchor->next = ring_link_of(after, 0);
        after->prev = anchor;
        ring_page_desc_free(victim);
    }
    // Head, tail and commit page may point at freed pages until this reset; the check needs a
    // valid head_page and so comes second.
    ring_cpu_pages_reset(b);
    ring_pages_check(b);
}

// Links n pages of the private list in front of the anchor; returns what is left.
ring_page_desc* pages_insert(trace_ring_cpu* b, ring_page_desc* list, u32 n) {
    ring_reader_guard g(b);
    ring_buffer_lock_guard l(b);
    ring_page_desc* anchor = b->pages;
    for (u32 i = 0; i < n; i++) {
        if (RING_FAULT_IF(b->ring, !list)) break;
        ring_page_desc* p = list;
        // The rest of the list is taken before p->next is overwritten. Ring A, B with list P, Q
        // becomes A, B, P, Q.
        list = ring_link_page(p->next);
        ring_page_desc* last = anchor->prev;
        p->next = ring_link_of(anchor, 0);
        p->prev = last;
        last->next = ring_link_of(p, ring_link_flags(last->next));
        anchor->prev = p;
    }
    ring_cpu_pages_reset(b);
    ring_pages_check(b);
    return list;
}

void private_list_free(ring_page_desc* list) {
    while (list) {
        ring_page_desc* n = ring_link_page(list->next);
        ring_page_desc_free(list);
        list = n;
    }
}

}  // namespace

// Returns the new size in bytes, rounded up to whole pages, or a negative error. An unchanged size
// returns early and keeps the recorded events; a real change empties each CPU buffer.
s32 ring_resize(trace_ring* ring, u32 size) {
    if (!ring) return s32(size);
    u32 pages = (size + ring_data_size - 1) / ring_data_size;
    // A single page would link to itself, which writers take as the sign of a page outside the
    // ring.
    if (pages < 2) pages = 2;
    u32 bytes = pages * ring_data_size;
    if (bytes == ring_size_bytes(ring)) return s32(bytes);

    // Recording goes off before the wait: writers past their test can finish, and no new ones get
    // in before pages are freed or linked.
    ring_record_disable(ring);
    ring_env->grace_wait();
    mutex_acquire(&ring->mutex);
    cpus_hold_online();
    s32 result = s32(bytes);
    u32 old = ring->pages;
    if (pages < old) {
        for (int cpu = 0; cpu < ring->cpu_count; cpu++)
            if (ring->cpu_mask & (1u << cpu)) pages_remove(ring->buffers[cpu], old - pages);
    } else {
        // Pages for all CPUs are allocated before any buffer is touched, so a failure has nothing
        // to unlink. Growing two CPUs from 4 to 6 pages collects four here, and each insert takes
        // two.
        ring_page_desc* list = nullptr;
        bool failed = false;
        for (int cpu = 0; cpu < ring->cpu_count && !failed; cpu++) {
            if (!(ring->cpu_mask & (1u << cpu))) continue;
            for (u32 i = 0; i < pages - old; i++) {
                ring_page_desc* p = ring_page_desc_alloc();
                if (!p) {
                    failed = true;
                    break;
                }
                p->next = ring_link_of(list, 0);
                list = p;
            }
        }
        if (failed) {
            // Everything as it was: the pages, the disable, the mutex and the hotplug hold.
            private_list_free(list);
            result = -12;
            goto out;
        }
        for (int cpu = 0; cpu < ring->cpu_count; cpu++)
            if (ring->cpu_mask & (1u << cpu)) list = pages_insert(ring->buffers[cpu], list, pages - old);
        // Each CPU takes the number allocated for it, so leftovers mean the counts disagree. The
        // inserted pages stay, and ring->pages is still updated below.
        if (RING_FAULT_IF(ring, list != nullptr)) {
            private_list_free(list);
            result = -1;
        }
    }
    ring->pages = pages;
// Success and failure both leave here, so each hold taken above is dropped exactly once, recording
// last.
out:
    cpus_release_online();
    mutex_release(&ring->mutex);
    ring_record_enable(ring);
    return result;
}

}  // namespace kern
