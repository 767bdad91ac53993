// Iterators: walking a CPU buffer without consuming it, with writes to it held off.
#include "trace/ring_internal.h"

namespace kern {

namespace {

// Walks one CPU's ring from the oldest unread event to the commit position, leaving the consuming
// reader's own position alone. A caller prepares an iterator, which holds off writes to that
// buffer, waits for writers already running, starts it, peeks or reads, and finishes it to let
// writes in again. The position is a page, an offset and a running time stamp.
u32 page_commit(const ring_page_desc* p) { return ring_page_commit(p); }

// Puts the iterator where the consuming reader stands. Inside a page the reader's running stamp
// fits that place; at offset 0 the page's own stamp does, as the first event of a page carries no
// delta.
void iter_reset_locked(ring_iter* it) {
    trace_ring_cpu* b = it->cpu_buffer;
    ring_page_desc* r = b->reader_page;
    if (ring_link_page(r->next) == r) {
        // The reader page was never swapped in: start at the oldest page of the ring.
        it->head_page = ring_head_page_find(b);
        if (!it->head_page) it->head_page = b->head_page;
        it->head = 0;
    } else {
        it->head_page = r;
        it->head = r->read;
    }
    it->read_stamp = it->head ? b->read_stamp : it->head_page->page->time_stamp;
    // Kept so that a peek notices a consuming read made since and starts over from the new place.
    it->cache_reader_page = r;
    it->cache_read = b->entries_read;
}

void iter_next_page(ring_iter* it) {
    trace_ring_cpu* b = it->cpu_buffer;
    // The reader page lies outside the ring and its next link dates from the swap, so the oldest
    // page is looked up afresh.
    if (it->head_page == b->reader_page) {
        ring_page_desc* head = ring_head_page_find(b);
        it->head_page = head ? head : ring_next(it->head_page);
    } else {
        it->head_page = ring_next(it->head_page);
    }
    it->head = 0;
    it->read_stamp = it->head_page->page->time_stamp;
}

bool at_commit(ring_iter* it) {
    trace_ring_cpu* b = it->cpu_buffer;
    return it->head_page == b->commit_page && it->head == page_commit(b->commit_page);
}

// Steps over one entry. Data adds its delta to read_stamp, a time extend adds its long delta,
// padding adds nothing. The commit page is never left, as nothing committed lies beyond it.
void iter_advance(ring_iter* it) {
    trace_ring_cpu* b = it->cpu_buffer;
    if (it->head >= page_commit(it->head_page) && it->head_page != b->commit_page) {
        iter_next_page(it);
        return;
    }
    auto* e = reinterpret_cast<ring_event*>(it->head_page->page->data + it->head);
    it->head += ring_event_total_length(e);
    if (RING_FAULT_IF(b->ring, it->head_page == b->commit_page && it->head > page_commit(it->head_page))) return;
    u32 code = ring_event_code(e);
    if (code <= ring_code_short_max) it->read_stamp += ring_event_delta(e);
    else if (code == ring_code_time_extend)
        it->read_stamp += ring_event_delta(e) + (u64(e->word[1]) << ring_delta_bits);
    if (it->head >= page_commit(it->head_page) && it->head_page != b->commit_page) iter_next_page(it);
}

int cpu_has_data(trace_ring_cpu* b) {
    ring_page_desc* r = b->reader_page;
    if (r->read < page_commit(r)) return 1;
    if (b->commit_page == r) return 0;
    return b->commit_page != b->head_page || page_commit(b->head_page) != 0;
}

// The event at the iterator; padding (a discarded event) comes back too, passed over.
ring_event* iter_peek_locked(ring_iter* it, u64* ts) {
    trace_ring_cpu* b = it->cpu_buffer;
    if (it->cache_reader_page != b->reader_page || it->cache_read != b->entries_read) iter_reset_locked(it);
    // A page change, a time extend and the event: three steps; more means the pages lie.
    for (int pass = 0;; pass++) {
        if (RING_FAULT_IF(b->ring, pass > 3)) return nullptr;
        if (at_commit(it) || !cpu_has_data(b)) return nullptr;
        if (it->head >= page_commit(it->head_page)) {
            iter_next_page(it);
            continue;
        }
        auto* e = reinterpret_cast<ring_event*>(it->head_page->page->data + it->head);
        u32 code = ring_event_code(e);
        if (code == ring_code_time_extend || code == ring_code_time_stamp) {
            iter_advance(it);
            continue;
        }
        if (code == ring_code_padding) {
            // Padding without a length runs to the end of the page.
            if (e->word[0] == ring_code_padding) {
                iter_next_page(it);
                continue;
            }
            // Returning here gives the caller's loop a fresh pass count, so a long run of
            // discarded events does not trip the limit above.
            iter_advance(it);
            return e;
        }
        // read_stamp lacks this event's delta: at 1000 with a delta of 5 the time is 1005, and
        // iter_advance later brings read_stamp to 1005 too.
        if (ts) *ts = it->read_stamp + ring_event_delta(e);
        return e;
    }
}

}  // namespace

ring_iter* ring_iter_prepare(trace_ring* ring, int cpu) {
    trace_ring_cpu* b = ring_cpu_of(ring, cpu);
    if (!b) return nullptr;
    auto* it = static_cast<ring_iter*>(ring_env->record_alloc(sizeof(ring_iter)));
    if (!it) return nullptr;
    it->cpu_buffer = b;
    // A count, so several iterators can hold one buffer. The null returns come before it and leave
    // nothing to undo.
    __atomic_add_fetch(&b->record_disabled, 1, __ATOMIC_SEQ_CST);
    return it;
}

void ring_iter_prepare_sync() { ring_env->grace_wait(); }

void ring_iter_start(ring_iter* it) {
    ring_reader_guard g(it->cpu_buffer);
    ring_buffer_lock_guard l(it->cpu_buffer);
    iter_reset_locked(it);
}

void ring_iter_reset(ring_iter* it) {
    ring_reader_guard g(it->cpu_buffer);
    iter_reset_locked(it);
}

ring_event* ring_iter_peek(ring_iter* it, u64* ts) {
    ring_reader_guard g(it->cpu_buffer);
    for (;;) {
        ring_event* e = iter_peek_locked(it, ts);
        if (e && ring_event_code(e) == ring_code_padding) continue;
        return e;
    }
}

ring_event* ring_iter_read(ring_iter* it, u64* ts) {
    ring_reader_guard g(it->cpu_buffer);
    for (;;) {
        ring_event* e = iter_peek_locked(it, ts);
        if (e && ring_event_code(e) == ring_code_padding) continue;
        // The peek has already passed any time extend, so this steps over exactly the event
        // returned.
        if (e) iter_advance(it);
        return e;
    }
}

int ring_iter_at_end(ring_iter* it) {
    ring_reader_guard g(it->cpu_buffer);
    return at_commit(it);
}

// Belongs once to each successful prepare; the iterator is gone afterwards.
void ring_iter_finish(ring_iter* it) {
    __atomic_sub_fetch(&it->cpu_buffer->record_disabled, 1, __ATOMIC_SEQ_CST);
    ring_env->record_free(it);
}

}  // namespace kern
