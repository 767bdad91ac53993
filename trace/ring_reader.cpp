// The read side: finding the head, swapping the reader page in, single-event reads, page
// hand-out and emptiness.
#include "base/lib/string.h"
#include "trace/ring_internal.h"

namespace kern {

ring_page_desc* ring_head_page_find(trace_ring_cpu* b) {
    trace_ring* ring = b->ring;
    ring_page_desc* start = b->head_page;
    if (RING_FAULT_IF(ring, !start || ring_link_page(ring_link_read(b->pages->prev)) != b->pages)) return nullptr;
    for (int round = 0; round < 3; round++) {
        ring_page_desc* p = start;
        do {
            uptr link = ring_link_read(p->prev);
            // Flagged by the head's predecessor, or moved away by a writer.
            if (ring_link_flags(link) || ring_link_page(link) != p) {
                b->head_page = p;
                return p;
            }
            p = ring_next(p);
        } while (p != start);
    }
    RING_FAULT_IF(ring, true);
    return nullptr;
}

namespace {

// The reader page with data left, after swapping the head page in when the old one is read
// out. Runs under the CPU-buffer lock.
ring_page_desc* reader_page_get(trace_ring_cpu* b) {
    trace_ring* ring = b->ring;
    ring_buffer_lock_guard g(b);
    for (int pass = 0; pass < 3; pass++) {
        ring_page_desc* r = b->reader_page;
        // The commit page first: once it has left r, r's commit word is final. Read the
        // other way round, a writer could finish r and move on between the two reads, and
        // the events it added last would be thrown away with the page.
        ring_page_desc* commit_page = __atomic_load_n(&b->commit_page, __ATOMIC_ACQUIRE);
        u32 commit = ring_page_commit(r);
        if (r->read < commit) return r;
        if (RING_FAULT_IF(ring, r->read > commit)) return nullptr;
        if (r == commit_page) return nullptr;
        // Nothing committed anywhere: keep the pages where they are.
        if (commit_page == b->head_page && ring_page_commit(commit_page) == 0 &&
            ring_head_page_find(b) == commit_page)
            return nullptr;

        local_set(&r->write, 0);
        local_set(&r->entries, 0);
        __atomic_store_n(&r->page->commit, 0u, __ATOMIC_RELEASE);
        r->real_end = 0;
        // Back in the ring, a stale read index would make emptiness tests of the page lie.
        r->read = 0;
        ring_page_desc* head;
        for (;;) {
            head = ring_head_page_find(b);
            if (!head) return nullptr;
            r->next = ring_link_of(ring_next(head), ring_page_flag_head);
            r->prev = head->prev;
            b->pages = head->prev;
            if (ring_env->swap_pause) ring_env->swap_pause();
            uptr expected = ring_link_of(head, ring_page_flag_head);
            if (ring_link_cmpxchg(head->prev, expected, ring_link_of(r, 0)) == expected) break;
        }
        ring_page_desc* next = ring_link_page(r->next);
        next->prev = r;
        b->head_page = next;
        b->reader_page = head;
        head->read = 0;
        b->read_stamp = head->page->time_stamp;
        // The losses come from the page taken, not from the overrun count read before the
        // exchange: a writer on another CPU may lap the ring meanwhile and bring the head back
        // to this very page, so the exchange succeeds on a link that only looks unchanged.
        //
        //   reader                          writer (other CPU)
        //   head = H, read overrun = n
        //   . . . . . . (held up) . . . .   moves the head past H, N, ..., back to H:
        //                                   overrun = n + k, prev->next = H|head again
        //   cmpxchg(prev->next, H|head) ok
        //   lost += n - last   <-- k events gone uncounted
        //
        // Every move stores the count on the page it makes the head before it sets the flag,
        // and nothing adds to the count while the page stays the head, so the taken page's
        // count is the one that belongs in front of its first event.
        u32 overrun = __atomic_load_n(&head->head_overrun, __ATOMIC_ACQUIRE);
        // The next page is the head through this exchange, with no further loss in front of
        // it; a writer that lapped the ring since and made it the head again stored a later
        // count, which stays.
        u32 seen = __atomic_load_n(&next->head_overrun, __ATOMIC_RELAXED);
        while (s32(overrun - seen) > 0 &&
               !__atomic_compare_exchange_n(&next->head_overrun, &seen, overrun, false, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED)) {}
        if (overrun != b->last_overrun) {
            b->lost_events += overrun - b->last_overrun;
            b->last_overrun = overrun;
        }
    }
    RING_FAULT_IF(ring, true);
    return nullptr;
}

bool is_data(u32 code) { return code <= ring_code_short_max; }

// Moves the reader over the event at its position on page r.
void advance_on(trace_ring_cpu* b, ring_page_desc* r) {
    auto* e = reinterpret_cast<ring_event*>(r->page->data + r->read);
    u32 code = ring_event_code(e);
    if (is_data(code)) {
        b->entries_read++;
        b->read_stamp += ring_event_delta(e);
    } else if (code == ring_code_time_extend) {
        b->read_stamp += ring_event_delta(e) + (u64(e->word[1]) << ring_delta_bits);
    }
    r->read += ring_event_total_length(e);
}

void reader_advance(trace_ring_cpu* b) {
    ring_page_desc* r = reader_page_get(b);
    if (RING_FAULT_IF(b->ring, !r)) return;
    advance_on(b, r);
}

ring_event* cpu_peek(trace_ring_cpu* b, u64* ts, u32* lost) {
    for (int passed = 0;; passed++) {
        if (RING_FAULT_IF(b->ring, passed > 2)) return nullptr;
        ring_page_desc* r = reader_page_get(b);
        if (!r) return nullptr;
        auto* e = reinterpret_cast<ring_event*>(r->page->data + r->read);
        u32 code = ring_event_code(e);
        if (code == ring_code_time_extend || code == ring_code_time_stamp) {
            advance_on(b, r);
            continue;
        }
        if (code == ring_code_padding) {
            if (RING_FAULT_IF(b->ring, e->word[0] == ring_code_padding)) return nullptr;
            return e;
        }
        if (ts) *ts = b->read_stamp + ring_event_delta(e);
        if (lost) *lost = b->lost_events;
        return e;
    }
}

}  // namespace

ring_event* ring_consume(trace_ring* ring, int cpu, u64* ts, u32* lost) {
    trace_ring_cpu* b = ring_cpu_of(ring, cpu);
    if (!b) return nullptr;
    for (;;) {
        preempt_disable();
        ring_event* e;
        {
            ring_reader_guard g(b);
            e = cpu_peek(b, ts, lost);
            if (e) {
                // Padding is skipped, not handed out: the lost count waits for the next event.
                if (ring_event_code(e) != ring_code_padding) b->lost_events = 0;
                reader_advance(b);
            }
        }
        preempt_enable();
        if (e && ring_event_code(e) == ring_code_padding) continue;
        return e;
    }
}

ring_event* ring_peek(trace_ring* ring, int cpu, u64* ts, u32* lost) {
    trace_ring_cpu* b = ring_cpu_of(ring, cpu);
    if (!b) return nullptr;
    ring_reader_guard g(b);
    for (;;) {
        ring_event* e = cpu_peek(b, ts, lost);
        if (e && ring_event_code(e) == ring_code_padding) {
            reader_advance(b);
            continue;
        }
        return e;
    }
}

int ring_peek_next_ts(trace_ring* ring, int cpu, u64* ts) {
    trace_ring_cpu* b = ring_cpu_of(ring, cpu);
    if (!b) return 0;
    ring_reader_guard g(b);
    ring_event* front;
    while ((front = cpu_peek(b, nullptr, nullptr)) && ring_event_code(front) == ring_code_padding) reader_advance(b);
    if (!front) return 0;
    ring_page_desc* r = b->reader_page;
    ring_page_desc* commit_page = __atomic_load_n(&b->commit_page, __ATOMIC_ACQUIRE);
    u32 commit = ring_page_commit(r);
    u64 stamp = b->read_stamp + ring_event_delta(front);
    for (u32 at = r->read + ring_event_total_length(front); at < commit;) {
        auto* e = reinterpret_cast<ring_event*>(r->page->data + at);
        u32 code = ring_event_code(e);
        if (is_data(code)) {
            *ts = stamp + ring_event_delta(e);
            return 1;
        }
        if (code == ring_code_time_extend) stamp += ring_event_delta(e) + (u64(e->word[1]) << ring_delta_bits);
        at += ring_event_total_length(e);
    }
    if (r == commit_page) return 0;
    // The first event of the head page carries no delta: the page's stamp is its time. A
    // writer that laps onto this page meanwhile leaves a later stamp, read in two halves.
    ring_page_desc* head = ring_head_page_find(b);
    if (!head || !ring_page_commit(head)) return 0;
    auto* half = reinterpret_cast<const u32*>(&head->page->time_stamp);
    u32 high, low;
    do {
        high = __atomic_load_n(&half[1], __ATOMIC_ACQUIRE);
        low = __atomic_load_n(&half[0], __ATOMIC_ACQUIRE);
    } while (high != __atomic_load_n(&half[1], __ATOMIC_ACQUIRE));
    *ts = u64(high) << 32 | low;
    return 1;
}

ring_data_page* ring_read_page_alloc() { return ring_env->page_alloc(); }
void ring_read_page_free(ring_data_page* page) { ring_env->page_free(page); }

int ring_read_page(trace_ring* ring, ring_data_page** data_page, u32 length, int cpu, int whole_only) {
    trace_ring_cpu* b = ring_cpu_of(ring, cpu);
    if (!b || length <= 12 || !data_page || !*data_page) return -1;
    ring_data_page* spare = *data_page;
    u32 room = length - 12;
    if (room > ring_data_size) room = ring_data_size;
    ring_reader_guard g(b);
    ring_page_desc* r = reader_page_get(b);
    if (!r) return -1;
    u32 lost = b->lost_events;
    u32 read = r->read;
    // The commit page before the page's commit word, as in the swap: once the commit page has
    // left r, r's word is final. Read the other way round, a writer could finish r between
    // the two reads and the page would go out cut at the older word, its last events lost.
    ring_page_desc* commit_page = __atomic_load_n(&b->commit_page, __ATOMIC_ACQUIRE);
    u32 commit = ring_page_commit(r);
    ring_data_page* out;
    u32 used;
    if (read == 0 && commit <= room && r != commit_page) {
        b->entries_read += ring_page_entries(r);
        b->bytes_read += ring_data_size;
        out = r->page;
        spare->commit = 0;
        r->page = spare;
        r->read = 0;
        used = r->real_end ? r->real_end : commit;
        r->real_end = 0;
    } else {
        if (whole_only) return -1;
        out = spare;
        u32 limit = commit - read < room ? commit - read : room;
        u64 first_stamp = b->read_stamp;
        used = 0;
        while (r->read < commit) {
            auto* e = reinterpret_cast<ring_event*>(r->page->data + r->read);
            u32 size = ring_event_total_length(e);
            bool extend = ring_event_code(e) == ring_code_time_extend && r->read + 8 < commit;
            // A time extend goes with the event it stands in front of.
            if (extend) size += ring_event_total_length(reinterpret_cast<ring_event*>(r->page->data + r->read + 8));
            if (used + size > limit) break;
            memcpy(out->data + used, e, size);
            used += size;
            advance_on(b, r);
            if (extend) advance_on(b, r);
        }
        if (used == 0) return -1;
        out->time_stamp = first_stamp;
    }
    u32 word = used;
    u32 end = used;
    b->lost_events = 0;
    if (lost) {
        if (ring_data_size - used > 3) {
            memcpy(out->data + used, &lost, 4);
            word |= ring_commit_lost_stored;
            end += 4;
        }
        word |= ring_commit_lost_events;
    }
    out->commit = word;
    if (end < ring_data_size) memset(out->data + end, 0, ring_data_size - end);
    *data_page = out;
    return 0;
}

namespace {

int cpu_is_empty(trace_ring_cpu* b) {
    ring_page_desc* head = ring_head_page_find(b);
    if (!head) return 1;
    ring_page_desc* r = b->reader_page;
    ring_page_desc* commit = __atomic_load_n(&b->commit_page, __ATOMIC_ACQUIRE);
    if (r->read < ring_page_commit(r)) return 0;
    if (commit == r) return 1;
    if (commit != head) return 0;
    return head->read == ring_page_commit(head);
}

}  // namespace

int ring_cpu_empty(trace_ring* ring, int cpu) {
    trace_ring_cpu* b = ring_cpu_of(ring, cpu);
    if (!b) return 1;
    ring_reader_guard g(b);
    return cpu_is_empty(b);
}

int ring_empty(trace_ring* ring) {
    for (int cpu = 0; cpu < ring->cpu_count; cpu++)
        if (!ring_cpu_empty(ring, cpu)) return 0;
    return 1;
}

}  // namespace kern
