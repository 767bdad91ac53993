#include <thread>

#include "trace/tests/ring_fixture.h"

namespace kern {
namespace {

using namespace ring_testing;
using ring_reader = ring_test;

u32 page_value(const ring_data_page* p, u32 offset) {
    u32 v;
    std::memcpy(&v, p->data + offset + 4, 4);
    return v;
}

TEST_F(ring_reader, empty_buffer_reads_nothing_and_swaps_nothing) {
    trace_ring* r = make_ring(4 * ring_data_size);
    ring_page_desc* reader = buffer(r, 0)->reader_page;
    EXPECT_EQ(ring_consume(r, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(ring_peek(r, 0, nullptr, nullptr), nullptr);
    EXPECT_TRUE(ring_cpu_empty(r, 0));
    EXPECT_TRUE(ring_empty(r));
    EXPECT_EQ(buffer(r, 0)->reader_page, reader);
    EXPECT_EQ(ring_consume(r, 7, nullptr, nullptr), nullptr);   // no such CPU
    ASSERT_EQ(write_value(r, 5), 0);
    EXPECT_FALSE(ring_cpu_empty(r, 0));
    u64 ts;
    ring_event* e = ring_peek(r, 0, &ts, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(value_of(e), 5u);
    EXPECT_EQ(ring_consume(r, 0, nullptr, nullptr), e);
    EXPECT_TRUE(ring_cpu_empty(r, 0));
}

// Whole pages go to the caller by exchange; a partly read page is copied; lost events set
// bit 31, and bit 30 when the count fits after the data.
TEST_F(ring_reader, read_page_whole_partial_and_lost) {
    trace_ring* r = make_ring(3 * ring_data_size);
    const u32 per_page = ring_data_size / 8;
    for (u32 i = 0; i < per_page + 1; i++) {
        clock_now += 3;
        ASSERT_EQ(write_value(r, i), 0);
    }
    ring_data_page* spare = ring_read_page_alloc();
    ring_data_page* given = spare;
    EXPECT_EQ(ring_read_page(r, &spare, 12, 0, 0), -1);    // no room for data
    EXPECT_EQ(ring_read_page(r, &spare, 4096, 5, 0), -1);  // no such CPU
    ASSERT_EQ(ring_read_page(r, &spare, 4096, 0, 1), 0);
    EXPECT_NE(spare, given);                               // the ring's page, whole
    EXPECT_EQ(buffer(r, 0)->reader_page->page, given);
    EXPECT_EQ(spare->commit, per_page * 8);
    EXPECT_EQ(spare->time_stamp, 1003u);
    for (u32 i = 0; i < per_page; i++) EXPECT_EQ(page_value(spare, 8 * i), i);
    EXPECT_EQ(ring_cpu_entries(r, 0), 1u);

    // The last event sits on the commit page: never whole, copied when allowed.
    EXPECT_EQ(ring_read_page(r, &spare, 4096, 0, 1), -1);
    ASSERT_EQ(ring_read_page(r, &spare, 4096, 0, 0), 0);
    EXPECT_EQ(spare->commit, 8u);
    EXPECT_EQ(page_value(spare, 0), per_page);
    EXPECT_EQ(spare->time_stamp, 1003u + 3 * per_page);
    EXPECT_EQ(spare->data[8], 0);
    EXPECT_EQ(ring_read_page(r, &spare, 4096, 0, 0), -1);  // nothing left

    // Half-read page: the rest is copied, as far as the caller's length allows.
    for (u32 i = 0; i < 10; i++) ASSERT_EQ(write_value(r, 100 + i), 0);
    ASSERT_NE(ring_consume(r, 0, nullptr, nullptr), nullptr);
    ASSERT_EQ(ring_read_page(r, &spare, 12 + 8 * 4 + 3, 0, 0), 0);
    EXPECT_EQ(spare->commit, 32u);
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(page_value(spare, 8 * i), 101 + i);
    EXPECT_EQ(ring_consume(r, 0, nullptr, nullptr) != nullptr, true);

    // Overwritten events: the count after the data.
    ring_reset(r);
    for (u32 i = 0; i < 5 * per_page; i++) ASSERT_EQ(write_value(r, i), 0);
    u32 overruns = ring_cpu_overruns(r, 0);
    ASSERT_GT(overruns, 0u);
    ASSERT_EQ(ring_read_page(r, &spare, 4096, 0, 0), 0);
    u32 used = spare->commit & ring_commit_mask;
    EXPECT_EQ(spare->commit & ~ring_commit_mask, ring_commit_lost_events | ring_commit_lost_stored);
    u32 lost;
    std::memcpy(&lost, spare->data + used, 4);
    EXPECT_EQ(lost, overruns);
    EXPECT_EQ(page_value(spare, 0), overruns);
    ASSERT_EQ(ring_read_page(r, &spare, 4096, 0, 0), 0);
    EXPECT_EQ(spare->commit & ~ring_commit_mask, 0u);      // reported once

    // A page filled to the last byte has no room for the count: bit 31 only.
    ring_reset(r);
    for (u32 i = 0; i < 5; i++) ASSERT_EQ(write_value(r, i, ring_max_payload), 0);
    ASSERT_GT(ring_cpu_overruns(r, 0), 0u);
    ASSERT_EQ(ring_read_page(r, &spare, 4096, 0, 0), 0);
    EXPECT_EQ(spare->commit, ring_commit_lost_events | ring_data_size);
    ring_read_page_free(spare);
}

TEST_F(ring_reader, iterator_walks_without_consuming_and_restarts_after_a_consume) {
    trace_ring* r = make_ring(3 * ring_data_size);
    const u32 n = ring_data_size / 8 + 20;   // over a page boundary
    for (u32 i = 0; i < n; i++) {
        clock_now += 2;
        ASSERT_EQ(write_value(r, i), 0);
    }
    auto walk = [&](u32 first) {
        ring_iter* it = ring_iter_prepare(r, 0);
        EXPECT_NE(it, nullptr);
        ring_iter_prepare_sync();
        ring_iter_start(it);
        EXPECT_EQ(write_value(r, 999), -16);   // writes held off meanwhile
        u32 expect = first;
        u64 ts;
        while (ring_event* e = ring_iter_read(it, &ts)) {
            EXPECT_EQ(value_of(e), expect);
            EXPECT_EQ(ts, 1000 + 2 * (u64(expect) + 1));
            expect++;
        }
        EXPECT_TRUE(ring_iter_at_end(it));
        ring_iter_finish(it);
        return expect;
    };
    EXPECT_EQ(walk(0), n);
    EXPECT_EQ(ring_cpu_entries(r, 0), n);
    for (u32 i = 0; i < 3; i++) ASSERT_NE(ring_consume(r, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(walk(3), n);
    // An iterator that saw the consumer move restarts at the reader position.
    ring_iter* it = ring_iter_prepare(r, 0);
    ring_iter_start(it);
    ASSERT_NE(ring_iter_read(it, nullptr), nullptr);
    ASSERT_NE(ring_consume(r, 0, nullptr, nullptr), nullptr);
    ring_event* e = ring_iter_peek(it, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(value_of(e), 4u);
    ring_iter_finish(it);
    EXPECT_EQ(ring_iter_prepare(r, 9), nullptr);
}

// The time behind the front event, for readers that print before consuming: on the same
// page, on the next page (its stamp), and none once the front is the last.
TEST_F(ring_reader, next_time_behind_the_front_within_and_across_pages) {
    trace_ring* r = make_ring(3 * ring_data_size);
    const u32 per_page = ring_data_size / 8;
    for (u32 i = 0; i < per_page + 2; i++) {
        clock_now += 7;
        ASSERT_EQ(write_value(r, i), 0);
    }
    u64 ts = 0, front_ts = 0;
    ASSERT_EQ(ring_peek_next_ts(r, 0, &ts), 1);
    EXPECT_EQ(ts, 1000u + 14);
    for (u32 i = 0; i < per_page - 1; i++) ASSERT_NE(ring_consume(r, 0, nullptr, nullptr), nullptr);
    ring_event* e = ring_peek(r, 0, &front_ts, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(value_of(e), per_page - 1) << "the last of the first page";
    ASSERT_EQ(ring_peek_next_ts(r, 0, &ts), 1);
    EXPECT_EQ(ts, 1000u + 7 * (per_page + 1));
    EXPECT_EQ(ring_peek(r, 0, nullptr, nullptr), e) << "nothing consumed";
    for (u32 i = 0; i < 2; i++) ASSERT_NE(ring_consume(r, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(ring_peek_next_ts(r, 0, &ts), 0);
    EXPECT_EQ(ring_peek_next_ts(r, 9, &ts), 0);
}

// A reader held up inside its page swap, after finding the head and before exchanging its
// link, while the writer of another CPU laps the two-page ring exactly once: the head and
// its link are as they were, the exchange succeeds, and the lap's events must still be
// counted lost in front of the first event read after it. Read by events and by pages.
TEST_F(ring_reader, writer_lapping_the_ring_during_a_page_swap_is_counted) {
    static trace_ring* ring;
    static u32 written;
    static int laps_left;
    const u32 per_page = ring_data_size / 8;   // 8-byte events
    for (int whole_pages = 0; whole_pages < 2; whole_pages++) {
        SCOPED_TRACE(whole_pages);
        ring = make_ring(2 * ring_data_size);
        written = 0;
        enter_cpu(1);
        for (; written < 3 * per_page + 7; written++) ASSERT_EQ(write_value(ring, written), 0);
        laps_left = 1;
        swap_hook = [] {
            if (!laps_left--) return;
            host_set_current_cpu(1);
            for (u32 end = written + 2 * (ring_data_size / 8); written < end; written++) write_value(ring, written);
            host_set_current_cpu(0);
        };
        enter_cpu(0);
        std::vector<event_seen> seen;
        if (whole_pages) {
            ring_data_page* spare = ring_read_page_alloc();
            while (ring_read_page(ring, &spare, 4096, 1, 0) == 0) {
                u32 used = spare->commit & ring_commit_mask;
                u32 lost = 0;
                if (spare->commit & ring_commit_lost_events) {
                    ASSERT_NE(spare->commit & ring_commit_lost_stored, 0u) << "every page here has room for a count";
                    std::memcpy(&lost, spare->data + used, 4);
                }
                for (u32 off = 0; off < used; off += 8, lost = 0) seen.push_back({page_value(spare, off), 0, lost});
            }
            ring_read_page_free(spare);
        } else {
            seen = consume_all(ring, 1);
        }
        EXPECT_LT(laps_left, 0);
        ASSERT_FALSE(seen.empty());
        u32 expect = 0, lost_total = 0;
        for (const event_seen& e : seen) {
            ASSERT_EQ(e.value, expect + e.lost) << "after " << expect;
            lost_total += e.lost;
            expect = e.value + 1;
        }
        EXPECT_EQ(expect, written);
        EXPECT_EQ(lost_total, ring_cpu_overruns(ring, 1));
        EXPECT_TRUE(ring_record_is_on(ring));
        swap_hook = nullptr;
    }
}

// A writer thread on CPU 1 against a reader thread swapping pages on CPU 0: every value is
// read once, in order, or counted lost exactly where it went missing.
TEST_F(ring_reader, reader_thread_against_writer_thread) {
    for (int run = 0; run < 4; run++) {
        int whole_pages = run & 1;
        u32 pages = run < 2 ? 4 : 2;
        SCOPED_TRACE(run);
        trace_ring* r = make_ring(pages * ring_data_size);
        ring_clock_set(r, tclock_counter);
        const u32 n = 200000;
        std::atomic<bool> done{false};
        std::thread writer([&] {
            enter_cpu(1);
            for (u32 i = 0; i < n; i++) EXPECT_EQ(write_value(r, i, 4 + (i % 5) * 4), 0);
            done = true;
        });
        u32 next = 0, lost_total = 0;
        bool ordered = true;
        // A page read whole that had no room left for the count only says events were lost:
        // then any gap forward is right.
        auto take = [&](u32 v, u32 lost, bool count_unknown = false) {
            if (count_unknown && v >= next) lost = v - next;
            if (v != next + lost && ordered) {
                ordered = false;
                ADD_FAILURE() << "value " << v << " after " << next << " lost " << lost;
            }
            lost_total += lost;
            next = v + 1;
        };
        ring_data_page* spare = ring_read_page_alloc();
        auto drain = [&] {
            if (whole_pages) {
                while (ring_read_page(r, &spare, 4096, 1, 0) == 0) {
                    u32 lost = 0;
                    bool unknown = (spare->commit & ring_commit_lost_events) && !(spare->commit & ring_commit_lost_stored);
                    if (spare->commit & ring_commit_lost_stored)
                        std::memcpy(&lost, spare->data + (spare->commit & ring_commit_mask), 4);
                    for (u32 off = 0; off < (spare->commit & ring_commit_mask);) {
                        auto* e = reinterpret_cast<ring_event*>(spare->data + off);
                        if (ring_event_code(e) <= ring_code_short_max) {
                            take(value_of(e), lost, unknown);
                            lost = 0;
                            unknown = false;
                        }
                        off += ring_event_total_length(e);
                    }
                }
            } else {
                u32 lost;
                while (ring_event* e = ring_consume(r, 1, nullptr, &lost)) take(value_of(e), lost);
            }
        };
        while (!done) drain();
        writer.join();
        drain();
        ring_read_page_free(spare);
        EXPECT_TRUE(ordered);
        EXPECT_EQ(next, n);
        EXPECT_EQ(lost_total, ring_cpu_overruns(r, 1));
        EXPECT_TRUE(ring_record_is_on(r));
    }
}

}  // namespace
}  // namespace kern
