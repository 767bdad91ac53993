#include "trace/tests/ring_fixture.h"

namespace kern {
namespace {

using namespace ring_testing;
using ring_writer = ring_test;

TEST_F(ring_writer, event_forms_by_payload_length) {
    struct {
        u32 payload;
        u32 total;      // bytes the event takes
        u32 code;
        s32 length;     // ring_event_length
    } cases[] = {
        {0, 8, 1, 4},       {1, 8, 1, 4},        {4, 8, 1, 4},        {5, 12, 2, 8},
        {112, 116, 28, 112}, {113, 124, 0, 116}, {4076, 4084, 0, 4076},
    };
    trace_ring* r = make_ring(4 * ring_data_size);
    for (auto& c : cases) {
        SCOPED_TRACE(c.payload);
        ring_reset(r);
        ring_event* e = ring_reserve(r, c.payload);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(ring_event_code(e), c.code);
        EXPECT_EQ(ring_event_length(e), c.length);
        if (c.code == 0) {
            EXPECT_EQ(e->word[1], c.total - 4);
        }
        EXPECT_EQ(static_cast<u8*>(ring_event_payload(e)) - reinterpret_cast<u8*>(e), c.code ? 4 : 8);
        ring_commit(r, e);
        EXPECT_EQ(ring_cpu_bytes(r, 0), c.total);
        EXPECT_EQ(buffer(r, 0)->tail_page->page->commit, c.total);
    }
    EXPECT_EQ(ring_reserve(r, 4077), nullptr);
    EXPECT_EQ(write_value(r, 0, 4077), -16);
    EXPECT_EQ(tasks_[0].trace_recursion_bits, 0u);
}

// An interrupt and an NMI write while the task's reservation is open: their events follow
// the task's on the page, carry no delta of their own, and become visible only when the
// task (the outermost writer) commits.
TEST_F(ring_writer, nested_reservations_publish_with_the_outermost) {
    trace_ring* r = make_ring(4 * ring_data_size);
    clock_now = 5000;
    ASSERT_EQ(write_value(r, 0), 0);
    clock_now = 6000;
    ring_event* task = ring_reserve(r, 4);
    ASSERT_NE(task, nullptr);
    *static_cast<u32*>(ring_event_payload(task)) = 1;

    preempt_add(hardirq_unit);
    clock_now = 7000;
    ring_event* irq = ring_reserve(r, 4);
    ASSERT_NE(irq, nullptr);
    *static_cast<u32*>(ring_event_payload(irq)) = 2;
    preempt_add(nmi_unit);
    ring_event* nmi = ring_reserve(r, 4);
    ASSERT_NE(nmi, nullptr);
    *static_cast<u32*>(ring_event_payload(nmi)) = 3;
    ring_commit(r, nmi);
    preempt_sub(nmi_unit);
    ring_commit(r, irq);
    preempt_sub(hardirq_unit);

    EXPECT_EQ(ring_event_delta(irq), 0u);
    EXPECT_EQ(ring_event_delta(nmi), 0u);
    EXPECT_EQ(buffer(r, 0)->commit_page->page->commit, 8u);   // only the first event so far
    EXPECT_EQ(ring_cpu_entries(r, 0), 3u);                    // counted, not yet published
    auto early = consume_all(r, 0);
    ASSERT_EQ(early.size(), 1u);

    ring_commit(r, task);
    EXPECT_EQ(tasks_[0].trace_recursion_bits, 0u);
    EXPECT_EQ(preempt_count(), 0);
    auto seen = consume_all(r, 0);
    ASSERT_EQ(seen.size(), 3u);
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(seen[i].value, i + 1);
        EXPECT_EQ(seen[i].ts, 6000u);   // the nested events carry the task's time
    }
    // The write stamp followed the task's event: the next delta counts from it.
    clock_now = 6100;
    ASSERT_EQ(write_value(r, 4), 0);
    auto last = consume_all(r, 0);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].ts, 6100u);
}

TEST_F(ring_writer, sixteenth_nested_writer_is_refused) {
    trace_ring* r = make_ring(8 * ring_data_size);
    std::vector<ring_event*> open;
    for (int i = 0; i < 15; i++) {
        ring_event* e = ring_reserve(r, 4);
        ASSERT_NE(e, nullptr) << i;
        open.push_back(e);
    }
    EXPECT_EQ(ring_reserve(r, 4), nullptr);
    EXPECT_EQ(tasks_[0].trace_recursion_bits, 15u);
    while (!open.empty()) {
        ring_commit(r, open.back());
        open.pop_back();
    }
    EXPECT_EQ(tasks_[0].trace_recursion_bits, 0u);
    EXPECT_EQ(preempt_count(), 0);
    EXPECT_EQ(consume_all(r, 0).size(), 15u);
    EXPECT_TRUE(ring_record_is_on(r));
}

// Deltas fit 27 bits; a gap of 2^27 or more takes a time extend and the event after it has
// delta 0. A clock behind the write stamp gives delta 0, never a negative one.
TEST_F(ring_writer, time_extend_from_two_to_the_27) {
    trace_ring* r = make_ring(4 * ring_data_size);
    const u64 base = 1000;
    struct {
        u64 at;
        bool extend;
        u64 seen;
    } steps[] = {
        {base, false, base},
        {base + 5, false, base + 5},
        {base + 5 + ring_delta_max, false, base + 5 + ring_delta_max},
        {base + 5 + ring_delta_max + (u64(1) << 27), true, base + 5 + ring_delta_max + (u64(1) << 27)},
        {u64(1) << 40, true, u64(1) << 40},
        {(u64(1) << 40) - 100, false, u64(1) << 40},   // stepped back
        {(u64(1) << 40) + 1, false, (u64(1) << 40) + 1},
    };
    u32 bytes = 0;
    for (auto& s : steps) {
        clock_now = s.at;
        ring_event* e = ring_reserve(r, 4);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(ring_event_code(e) == ring_code_time_extend, s.extend) << s.at;
        *static_cast<u32*>(ring_event_payload(e)) = u32(s.at);
        ring_commit(r, e);
        bytes += 8 + (s.extend ? 8 : 0);
        EXPECT_EQ(ring_cpu_bytes(r, 0), bytes);
    }
    auto seen = consume_all(r, 0);
    ASSERT_EQ(seen.size(), std::size(steps));
    for (size_t i = 0; i < seen.size(); i++) EXPECT_EQ(seen[i].ts, steps[i].seen) << i;
}

// Page full: overwrite mode drops the oldest page and counts its entries as overruns, which
// the reader hears about once; producer-consumer mode refuses new events.
TEST_F(ring_writer, full_ring_in_both_modes) {
    const u32 per_page = ring_data_size / 8;   // 4-byte payloads take 8 bytes
    for (u32 flags : {ring_flag_overwrite, 0u}) {
        SCOPED_TRACE(flags);
        clock_now = 1000;
        trace_ring* r = make_ring(3 * ring_data_size, flags);
        const u32 n = 10 * per_page;
        u32 refused = 0;
        for (u32 i = 0; i < n; i++) {
            clock_now += 10;
            if (write_value(r, i) != 0) refused++;
        }
        auto seen = consume_all(r, 0);
        ASSERT_FALSE(seen.empty());
        if (flags) {
            EXPECT_EQ(refused, 0u);
            EXPECT_GT(ring_cpu_overruns(r, 0), 0u);
            EXPECT_EQ(seen.back().value, n - 1);
            EXPECT_EQ(seen.size() + ring_cpu_overruns(r, 0), n);
            // The first event read reports every overwritten one; later ones report none.
            EXPECT_EQ(seen[0].lost, seen[0].value);
            for (size_t i = 1; i < seen.size(); i++) {
                EXPECT_EQ(seen[i].value, seen[i - 1].value + 1);
                EXPECT_EQ(seen[i].lost, 0u);
            }
        } else {
            EXPECT_EQ(ring_cpu_overruns(r, 0), 0u);
            EXPECT_EQ(seen.size() + refused, n);
            for (size_t i = 0; i < seen.size(); i++) EXPECT_EQ(seen[i].value, i);
            // Room again once the reader took pages.
            EXPECT_EQ(write_value(r, 77), 0);
        }
        for (auto& s : seen) EXPECT_EQ(s.ts, 1000 + 10 * (u64(s.value) + 1));
    }
}

// An open reservation pins the commit position; nested writers that go all the way round
// the ring to it are dropped and counted as commit overruns, and nothing is lost.
TEST_F(ring_writer, nested_writers_wrapping_to_the_commit_are_dropped) {
    trace_ring* r = make_ring(2 * ring_data_size);
    ring_event* outer = ring_reserve(r, 4);
    ASSERT_NE(outer, nullptr);
    *static_cast<u32*>(ring_event_payload(outer)) = 0;
    preempt_add(hardirq_unit);
    u32 written = 0, dropped = 0;
    for (u32 i = 1; i < 3 * ring_data_size / 8; i++)
        (write_value(r, i) == 0 ? written : dropped)++;
    preempt_sub(hardirq_unit);
    ring_commit(r, outer);
    EXPECT_GT(dropped, 0u);
    EXPECT_GT(ring_cpu_commit_overruns(r, 0), 0u);
    EXPECT_EQ(ring_cpu_overruns(r, 0), 0u);
    auto seen = consume_all(r, 0);
    ASSERT_EQ(seen.size(), written + 1);
    for (size_t i = 0; i < seen.size(); i++) EXPECT_EQ(seen[i].value, i);
}

// Discarding the newest reservation gives its space back; an older one becomes padding with
// a delta that readers pass over without changing their time.
TEST_F(ring_writer, discard_last_and_earlier) {
    trace_ring* r = make_ring(4 * ring_data_size);
    clock_now = 100;
    ASSERT_EQ(write_value(r, 1), 0);
    clock_now = 200;
    ring_event* last = ring_reserve(r, 20);
    ASSERT_NE(last, nullptr);
    ring_discard_commit(r, last);
    EXPECT_EQ(ring_cpu_bytes(r, 0), 8u);
    clock_now = 300;
    ASSERT_EQ(write_value(r, 2), 0);
    EXPECT_EQ(ring_cpu_bytes(r, 0), 16u);   // in the space given back

    clock_now = 400;
    ring_event* older = ring_reserve(r, 20);
    ASSERT_NE(older, nullptr);
    preempt_add(hardirq_unit);
    clock_now = 450;
    ASSERT_EQ(write_value(r, 3), 0);
    preempt_sub(hardirq_unit);
    ring_discard_commit(r, older);
    EXPECT_EQ(ring_event_code(older), ring_code_padding);
    EXPECT_NE(ring_event_delta(older), 0u);
    clock_now = 500;
    ASSERT_EQ(write_value(r, 4), 0);

    auto seen = consume_all(r, 0);
    ASSERT_EQ(seen.size(), 4u);
    const u64 times[] = {100, 300, 300, 500};
    for (u32 i = 0; i < 4; i++) {
        EXPECT_EQ(seen[i].value, i + 1);
        EXPECT_EQ(seen[i].ts, times[i]) << i;
    }
    EXPECT_EQ(tasks_[0].trace_recursion_bits, 0u);
}

TEST_F(ring_writer, switches_refuse_writes_and_keep_contents) {
    trace_ring* r = make_ring(4 * ring_data_size);
    ASSERT_EQ(write_value(r, 1), 0);
    struct {
        void (*off)(trace_ring*);
        void (*on)(trace_ring*);
    } switches[] = {
        {ring_recording_off, ring_recording_on},
        {ring_record_disable, ring_record_enable},
        {[](trace_ring* t) { ring_cpu_record_disable(t, 0); }, [](trace_ring* t) { ring_cpu_record_enable(t, 0); }},
        {[](trace_ring*) { ring_buffers_off_permanent(); }, [](trace_ring*) { ring_buffers_state = 1; }},
    };
    for (auto& s : switches) {
        s.off(r);
        EXPECT_EQ(write_value(r, 9), -16);
        EXPECT_EQ(ring_reserve(r, 4), nullptr);
        EXPECT_EQ(ring_cpu_entries(r, 0), 1u);
        s.on(r);
    }
    EXPECT_EQ(tasks_[0].trace_recursion_bits, 0u);
    EXPECT_EQ(preempt_count(), 0);
    ring_recording_off(r);
    ring_record_disable(r);
    ring_recording_on(r);
    EXPECT_FALSE(ring_record_is_on(r));
    ring_record_enable(r);
    EXPECT_TRUE(ring_record_is_on(r));
    auto seen = consume_all(r, 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].value, 1u);
}

// A buffer that does not belong to the ring is an inconsistency: the ring stops taking
// events, and what it holds can still be read.
TEST_F(ring_writer, inconsistency_disables_the_ring_and_leaves_it_readable) {
    trace_ring* r = make_ring(4 * ring_data_size);
    trace_ring* other = make_ring(4 * ring_data_size);
    for (u32 i = 0; i < 3; i++) ASSERT_EQ(write_value(r, i), 0);
    buffer(r, 0)->ring = other;
    EXPECT_EQ(ring_reserve(r, 4), nullptr);
    buffer(r, 0)->ring = r;
    EXPECT_FALSE(ring_record_is_on(r));
    EXPECT_EQ(write_value(r, 9), -16);
    EXPECT_EQ(local_read(&buffer(r, 0)->committing), 0u);
    EXPECT_EQ(tasks_[0].trace_recursion_bits, 0u);
    auto seen = consume_all(r, 0);
    ASSERT_EQ(seen.size(), 3u);
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(seen[i].value, i);
}

}  // namespace
}  // namespace kern
