// The write side: reservations, commits, discards and the move to the next page.
#include "base/lib/string.h"
#include "base/percpu.h"
#include "core/process/task_record.h"
#include "trace/ring_internal.h"

namespace kern {

namespace {

constexpr int reserve_passes = 1000;
constexpr u32 recursion_depth_mask = 0x3ff;
constexpr u32 recursion_depth_max = 15;

local_word* recursion_word(task_record* t) { return reinterpret_cast<local_word*>(&t->trace_recursion_bits); }

// A writer re-entering the ring through its own trace points is refused.
bool recursion_enter() {
    task_record* t = current_task();
    if (!t) return true;
    u32 depth = local_add_return(recursion_word(t), 1) & recursion_depth_mask;
    if (kern_likely(depth <= recursion_depth_max)) return true;
    KERN_WARN_ONCE_IF_FMT(true, "trace ring: writers nested %u deep, refused\n", depth);
    local_dec(recursion_word(t));
    return false;
}

void recursion_exit() {
    task_record* t = current_task();
    if (!t) return;
    if (KERN_WARN_ONCE_IF(!(local_read(recursion_word(t)) & recursion_depth_mask))) return;
    local_dec(recursion_word(t));
}

u32 event_total_for(u32 n) {
    if (n == 0) n = 1;
    if (n <= ring_short_payload_max) return (n + 4 + 3) & ~3u;
    return (n + 8 + 3) & ~3u;
}

u8* page_data(ring_page_desc* p) { return p->page->data; }

// Whether a page is the reader's (out of the ring): its predecessor no longer links to it,
// or it links to itself (the reader page of a new or reset buffer).
// Writers ask the links, not reader_page: a swap exchanges the link first and stores
// reader_page after, and a writer in between would take the page just put back into the
// ring for the reader's (a false inconsistency, or a move onto the head page that skips
// pushing the head on).
bool page_out_of_ring(const ring_page_desc* p) {
    const ring_page_desc* prev = __atomic_load_n(&p->prev, __ATOMIC_ACQUIRE);
    return prev == p || ring_next(prev) != p;
}

// The event lies at the published commit position (no reservation below it is open).
bool event_is_commit(trace_ring_cpu* b, const ring_event* e) {
    ring_page_desc* c = b->commit_page;
    const u8* base = page_data(c);
    const u8* at = reinterpret_cast<const u8*>(e);
    return at >= base && at < base + ring_data_size && u32(at - base) == ring_page_commit(c);
}

// Moves the commit position up to the tail: each finished page gets its final commit word,
// then the tail page's word follows its write index.
void commit_publish(trace_ring* ring, trace_ring_cpu* b) {
    u32 budget = ring->pages * 100;
    for (;;) {
        while (b->commit_page != __atomic_load_n(&b->tail_page, __ATOMIC_RELAXED)) {
            ring_page_desc* tail = __atomic_load_n(&b->tail_page, __ATOMIC_RELAXED);
            if (RING_FAULT_IF(ring, page_out_of_ring(tail) && b->commit_page != tail)) return;
            ring_page_desc* c = b->commit_page;
            __atomic_store_n(&c->page->commit, ring_page_write(c), __ATOMIC_RELEASE);
            ring_page_desc* n = ring_next(c);
            __atomic_store_n(&b->commit_page, n, __ATOMIC_RELEASE);
            b->write_stamp = n->page->time_stamp;
            if (RING_FAULT_IF(ring, --budget == 0)) return;
        }
        ring_page_desc* c = b->commit_page;
        while (__atomic_load_n(&c->page->commit, __ATOMIC_RELAXED) != ring_page_write(c)) {
            __atomic_store_n(&c->page->commit, ring_page_write(c), __ATOMIC_RELEASE);
            if (RING_FAULT_IF(ring, c->page->commit & ~ring_commit_mask)) return;
        }
        compiler_barrier();
        // An interrupt may have moved the tail on meanwhile.
        if (b->commit_page == __atomic_load_n(&b->tail_page, __ATOMIC_RELAXED)) return;
    }
}

// Only the outermost writer publishes; it looks again when a nested one started meanwhile.
void end_commit(trace_ring* ring, trace_ring_cpu* b) {
    if (RING_FAULT_IF(ring, local_read(&b->committing) == 0)) return;
    for (;;) {
        u32 commits = local_read(&b->commits);
        compiler_barrier();
        if (local_read(&b->committing) == 1) commit_publish(ring, b);
        local_dec(&b->committing);
        compiler_barrier();
        if (local_read(&b->commits) != commits && local_read(&b->committing) == 0) {
            local_inc(&b->committing);
            continue;
        }
        return;
    }
}

// The write stamp follows the event at the commit position: the page stamp for the first
// event of a page, the long delta of a time extend, else the event's delta. A discarded
// event adds nothing, as readers add nothing for it.
void write_stamp_update(trace_ring_cpu* b, ring_event* e) {
    if (!event_is_commit(b, e)) return;
    u32 offset = u32(reinterpret_cast<u8*>(e) - page_data(b->commit_page));
    u32 code = ring_event_code(e);
    if (offset == 0) b->write_stamp = b->commit_page->page->time_stamp;
    else if (code == ring_code_time_extend) b->write_stamp += ring_event_delta(e) + (u64(e->word[1]) << ring_delta_bits);
    else if (code != ring_code_padding) b->write_stamp += ring_event_delta(e);
}

// Lays the rest of the old tail page out for readers once the tail leaves it. Only the
// writer whose reservation crossed the end pads; those that started beyond it take back
// their own length.
void reset_tail(trace_ring_cpu* b, ring_page_desc* tail_page, u32 tail, u32 length) {
    (void)b;
    if (tail >= ring_data_size) {
        if (tail == ring_data_size) tail_page->real_end = 0;
        local_sub(&tail_page->write, length);
        return;
    }
    auto* e = reinterpret_cast<ring_event*>(page_data(tail_page) + tail);
    tail_page->real_end = tail;
    u32 room = ring_data_size - tail;
    if (room < 8) {
        // No room for a length: the null padding, and the index back at the old tail.
        e->word[0] = ring_code_padding;
        local_sub(&tail_page->write, length);
        return;
    }
    e->word[1] = room - 4;
    e->word[0] = ring_code_padding | (1u << 5);
    local_sub(&tail_page->write, length - room);
}

// The tail moves to `next` unless a nested writer moved it already. The update count in the
// high bits tells whether a nested writer touched the page while it was being cleared.
void tail_page_update(trace_ring_cpu* b, ring_page_desc* tail_page, ring_page_desc* next) {
    if (__atomic_load_n(&b->tail_page, __ATOMIC_RELAXED) != tail_page) return;
    u32 old_write = local_add_return(&next->write, ring_write_count_unit);
    u32 old_entries = local_add_return(&next->entries, ring_write_count_unit);
    compiler_barrier();
    if (__atomic_load_n(&b->tail_page, __ATOMIC_RELAXED) != tail_page) return;
    local_cmpxchg(&next->write, old_write, old_write & ~ring_commit_mask);
    local_cmpxchg(&next->entries, old_entries, old_entries & ~ring_commit_mask);
    next->real_end = 0;
    // Left from the page's last lap: readers must not trust it before the next publish.
    __atomic_store_n(&next->page->commit, 0u, __ATOMIC_RELEASE);
    local_cmpxchg_word(reinterpret_cast<uptr*>(&b->tail_page), reinterpret_cast<uptr>(tail_page),
                       reinterpret_cast<uptr>(next));
}

// Overwrite mode: the head moves one page on, past the page the tail is about to take.
//   tail->next: H|head  --cmpxchg-->  H|update   (a reader swapping now fails and retries)
//   H->next:    N       --cmpxchg-->  N|head     (N is the oldest page now)
//   tail->next: H|update  -------->   H
// 0 when the tail may move on, -1 when a reader took the head meanwhile (try again).
int head_page_move(trace_ring_cpu* b, ring_page_desc* tail_page, ring_page_desc* next) {
    u32 entries = ring_page_entries(next);
    uptr head_link = ring_link_of(next, ring_page_flag_head);
    uptr update_link = ring_link_of(next, ring_page_flag_update);
    uptr found = ring_link_cmpxchg(tail_page, head_link, update_link);
    if (found == update_link) return 0;   // an interrupted writer of this CPU is moving it
    if (found != head_link) return -1;
    local_add(&b->overrun, entries);
    ring_page_desc* new_head = ring_next(next);
    // Before the flag: a reader that takes the new head finds the losses in front of it here.
    __atomic_store_n(&new_head->head_overrun, local_read(&b->overrun), __ATOMIC_RELEASE);
    ring_link_cmpxchg(next, ring_link_of(new_head, 0), ring_link_of(new_head, ring_page_flag_head));
    ring_link_cmpxchg(tail_page, update_link, ring_link_of(next, 0));
    return 0;
}

constexpr int page_full_retry = -11;
constexpr int page_full_drop = 0;

// A reservation crossed the end of the tail page: move the tail on (retry) or drop.
int page_full(trace_ring_cpu* b, u32 length, u32 tail, ring_page_desc* tail_page) {
    trace_ring* ring = b->ring;
    uptr link = ring_link_read(tail_page);
    ring_page_desc* next = ring_link_page(link);
    ring_page_desc* commit = b->commit_page;
    if (next == commit) {
        // Nested writers filled the whole ring past an open reservation.
        local_inc(&b->commit_overrun);
        reset_tail(b, tail_page, tail, length);
        return page_full_drop;
    }
    if (ring_link_flags(link)) {
        if (!page_out_of_ring(commit)) {
            if (!(ring->flags & ring_flag_overwrite)) {
                reset_tail(b, tail_page, tail, length);
                return page_full_drop;
            }
            if (head_page_move(b, tail_page, next) < 0) {
                reset_tail(b, tail_page, tail, length);
                return page_full_retry;
            }
        } else if (commit != b->tail_page) {
            // The tail caught up with a commit still on the reader page.
            local_inc(&b->commit_overrun);
            reset_tail(b, tail_page, tail, length);
            return page_full_drop;
        }
    }
    tail_page_update(b, tail_page, next);
    reset_tail(b, tail_page, tail, length);
    return page_full_retry;
}

// Steps 5 on of a reservation: committing raised, then the loop over the tail page.
ring_event* reserve_next(trace_ring* ring, trace_ring_cpu* b, u32 payload) {
    local_inc(&b->committing);
    local_inc(&b->commits);
    if (RING_FAULT_IF(ring, b->ring != ring)) {
        local_dec(&b->committing);
        local_dec(&b->commits);
        return nullptr;
    }
    u32 total = event_total_for(payload);
    for (int pass = 0; pass < reserve_passes; pass++) {
        u64 ts = ring->clock();
        u64 stamp = b->write_stamp;
        u64 delta = 0;
        bool extend = false;
        if (ts >= stamp) {
            delta = ts - stamp;
            extend = delta > ring_delta_max;
            KERN_WARN_ONCE_IF_FMT(delta > (u64(1) << 59), "trace ring: delta %llu ts %llu write stamp %llu\n",
                                  (unsigned long long)delta, (unsigned long long)ts, (unsigned long long)stamp);
        }
        u32 length = total + (extend ? 8 : 0);
        ring_page_desc* tail_page = __atomic_load_n(&b->tail_page, __ATOMIC_RELAXED);
        u32 write = local_add_return(&tail_page->write, length) & ring_commit_mask;
        u32 tail = write - length;
        if (write > ring_data_size) {
            if (page_full(b, length, tail, tail_page) == page_full_retry) continue;
            end_commit(ring, b);
            return nullptr;
        }
        auto* start = reinterpret_cast<ring_event*>(page_data(tail_page) + tail);
        ring_event* e = start;
        // A nested writer carries no delta: its time is the open reservation's. The first
        // event of a page carries none either: the page stamp is its time.
        if (tail == 0 || !event_is_commit(b, e)) delta = 0;
        if (extend) {
            e->word[0] = ring_code_time_extend | u32(delta & ring_delta_max) << 5;
            e->word[1] = u32(delta >> ring_delta_bits);
            e = reinterpret_cast<ring_event*>(reinterpret_cast<u8*>(e) + 8);
            length -= 8;
            delta = 0;
        }
        if (length - 4 <= ring_short_payload_max) {
            e->word[0] = ((length - 4 + 3) / 4) | u32(delta) << 5;
        } else {
            e->word[1] = length - 4;
            e->word[0] = ring_code_long | u32(delta) << 5;
        }
        local_inc(&tail_page->entries);
        if (tail == 0) tail_page->page->time_stamp = ts;
        local_add(&b->bytes_written, length + (extend ? 8 : 0));
        return start;
    }
    RING_FAULT_IF(ring, true);
    end_commit(ring, b);
    return nullptr;
}

trace_ring_cpu* this_cpu_buffer(trace_ring* ring) {
    int cpu = this_cpu_id();
    trace_ring_cpu* b = __atomic_load_n(&ring->buffers[cpu], __ATOMIC_ACQUIRE);
    return b;
}

}  // namespace

ring_event* ring_reserve(trace_ring* ring, u32 length) {
    if (__atomic_load_n(&ring_buffers_state, __ATOMIC_ACQUIRE) != 1) return nullptr;
    preempt_disable();
    if (__atomic_load_n(&ring->record_disabled, __ATOMIC_RELAXED)) {
        preempt_enable();
        return nullptr;
    }
    if (!recursion_enter()) {
        preempt_enable();
        return nullptr;
    }
    trace_ring_cpu* b = ring_cpu_of(ring, this_cpu_id());
    if (b && !__atomic_load_n(&b->record_disabled, __ATOMIC_RELAXED) && length <= ring_max_payload) {
        if (ring_event* e = reserve_next(ring, b, length)) return e;
    }
    recursion_exit();
    preempt_enable();
    return nullptr;
}

int ring_commit(trace_ring* ring, ring_event* event) {
    trace_ring_cpu* b = this_cpu_buffer(ring);
    local_inc(&b->entries);
    write_stamp_update(b, event);
    end_commit(ring, b);
    recursion_exit();
    preempt_enable();
    return 0;
}

void ring_discard_commit(trace_ring* ring, ring_event* event) {
    trace_ring_cpu* b = this_cpu_buffer(ring);
    ring_event* e = event;
    if (ring_event_code(e) == ring_code_time_extend) e = reinterpret_cast<ring_event*>(reinterpret_cast<u8*>(e) + 8);
    u32 code = ring_event_code(e);
    u32 length = code == ring_code_long ? e->word[1] : 4 * code;
    u32 delta = ring_event_delta(e);
    e->word[1] = length;
    e->word[0] = ring_code_padding | (delta ? delta : 1u) << 5;

    // The page holding the event is at or after the commit page.
    ring_page_desc* p = b->commit_page;
    const u8* at = reinterpret_cast<const u8*>(event);
    for (;;) {
        if (at >= page_data(p) && at < page_data(p) + ring_data_size) break;
        p = ring_next(p);
        if (RING_FAULT_IF(ring, p == b->commit_page)) goto out;
    }
    local_dec(&p->entries);
    {
        // The last reservation of the tail page gives its space back.
        ring_page_desc* tail_page = b->tail_page;
        u32 start = u32(at - page_data(tail_page));
        u32 end = u32(reinterpret_cast<u8*>(e) - page_data(tail_page)) + length + 4;
        u32 word = local_read(&tail_page->write);
        if (p == tail_page && (word & ring_commit_mask) == end) {
            u32 counts = word & ~ring_commit_mask;
            if (local_cmpxchg(&tail_page->write, end | counts, start | counts) == (end | counts)) {
                local_sub(&b->bytes_written, end - start);
                goto out;
            }
        }
    }
    write_stamp_update(b, event);
out:
    end_commit(ring, b);
    recursion_exit();
    preempt_enable();
}

int ring_write(trace_ring* ring, u32 length, const void* data) {
    if (__atomic_load_n(&ring_buffers_state, __ATOMIC_ACQUIRE) != 1) return -16;
    preempt_disable();
    int result = -16;
    if (!__atomic_load_n(&ring->record_disabled, __ATOMIC_RELAXED) && length <= ring_max_payload) {
        trace_ring_cpu* b = ring_cpu_of(ring, this_cpu_id());
        if (b && !__atomic_load_n(&b->record_disabled, __ATOMIC_RELAXED)) {
            if (ring_event* e = reserve_next(ring, b, length)) {
                memcpy(ring_event_payload(e), data, length);
                local_inc(&b->entries);
                write_stamp_update(b, e);
                end_commit(ring, b);
                result = 0;
            }
        }
    }
    preempt_enable();
    return result;
}

void* ring_event_payload(ring_event* event) {
    ring_event* e = event;
    if (ring_event_code(e) == ring_code_time_extend) e = reinterpret_cast<ring_event*>(reinterpret_cast<u8*>(e) + 8);
    return reinterpret_cast<u8*>(e) + (ring_event_code(e) == ring_code_long ? 8 : 4);
}

s32 ring_event_length(const ring_event* event) {
    const ring_event* e = event;
    if (ring_event_code(e) == ring_code_time_extend)
        e = reinterpret_cast<const ring_event*>(reinterpret_cast<const u8*>(e) + 8);
    u32 code = ring_event_code(e);
    switch (code) {
    case ring_code_time_extend: return 8;
    case ring_code_time_stamp: return 16;
    case ring_code_padding: return e->word[0] == ring_code_padding ? -1 : s32(e->word[1] + 4);
    case ring_code_long: return s32(e->word[1] >= 117 ? e->word[1] - 4 : e->word[1]);
    default: return s32(4 * code);
    }
}

u32 ring_event_total_length(const ring_event* e) {
    switch (u32 code = ring_event_code(e)) {
    case ring_code_time_extend: return 8;
    case ring_code_time_stamp: return 16;
    case ring_code_padding: return e->word[0] == ring_code_padding ? 4 : e->word[1] + 4;
    case ring_code_long: return e->word[1] + 4;
    default: return 4 + 4 * code;
    }
}

}  // namespace kern
