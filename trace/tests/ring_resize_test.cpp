#include <thread>

#include "core/kernel/cpu_hotplug.h"
#include "trace/tests/ring_fixture.h"

namespace kern {
namespace {

using namespace ring_testing;
using ring_resize_test = ring_test;

TEST_F(ring_resize_test, sizes_up_down_and_of_one_byte) {
    trace_ring* r = make_ring(4 * ring_data_size);
    struct {
        u32 ask;
        s32 result;
    } cases[] = {
        {4 * ring_data_size, s32(4 * ring_data_size)},   // unchanged: nothing done
        {10 * ring_data_size - 1, s32(10 * ring_data_size)},
        {3 * ring_data_size, s32(3 * ring_data_size)},
        {1, s32(2 * ring_data_size)},
        {0, s32(2 * ring_data_size)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.ask);
        for (u32 i = 0; i < 20; i++) ASSERT_EQ(write_value(r, i), 0);
        ring_page_desc* reader = buffer(r, 0)->reader_page;
        bool same = u32(c.result) == ring_size_bytes(r);
        EXPECT_EQ(ring_resize(r, c.ask), c.result);
        EXPECT_EQ(ring_size_bytes(r), u32(c.result));
        for (int cpu = 0; cpu < max_cpus; cpu++) EXPECT_EQ(list_pages(buffer(r, cpu)), u32(c.result) / ring_data_size);
        EXPECT_EQ(ring_cpu_entries(r, 0), same ? 20u : 0u);   // a real resize empties the buffers
        EXPECT_EQ(buffer(r, 0)->reader_page, reader);
        EXPECT_TRUE(ring_record_is_on(r));
        EXPECT_FALSE(mutex_is_held(&r->mutex));
        // The ring still fills and wraps correctly at its new size.
        ring_reset(r);
        const u32 n = 3 * u32(c.result) / 8;
        for (u32 i = 0; i < n; i++) ASSERT_EQ(write_value(r, i), 0);
        auto seen = consume_all(r, 0);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().value, n - 1);
        EXPECT_EQ(seen.size() + ring_cpu_overruns(r, 0), n);
        ring_reset(r);
    }
    EXPECT_EQ(ring_resize(nullptr, 12345), 12345);
}

// Resizing while a writer thread runs: the grace period waits for a writer inside a
// reservation to leave, writes are refused only while the resize runs, and what is read
// afterwards stays in order. (Reads run while the writer pauses; reading against a running
// writer is the reader test's.)
TEST_F(ring_resize_test, resize_while_writing) {
    trace_ring* r = make_ring(4 * ring_data_size);
    static std::atomic<u32> writer_epoch;
    writer_epoch = 0;
    grace_hook = [] {
        u32 seen = writer_epoch.load();
        if (seen & 1)
            while (writer_epoch.load() == seen) std::this_thread::yield();
    };
    std::atomic<bool> stop{false}, pause{false};
    std::atomic<u32> written{0};
    std::thread writer([&] {
        enter_cpu(2);
        for (u32 i = 0; !stop; i++) {
            while (pause && !stop) std::this_thread::yield();
            writer_epoch++;
            int rc = write_value(r, i, 4 + (i % 5) * 4);
            writer_epoch++;
            if (rc == 0) written++;
        }
    });
    const u32 sizes[] = {8 * ring_data_size, 2 * ring_data_size, 1, 6 * ring_data_size, 3 * ring_data_size};
    for (int round = 0; round < 20; round++) {
        for (u32 from = written.load(); written.load() < from + 100;) std::this_thread::yield();
        u32 want = sizes[round % std::size(sizes)];
        EXPECT_EQ(ring_resize(r, want), s32(want < 2 * ring_data_size ? 2 * ring_data_size : want));
        EXPECT_EQ(list_pages(buffer(r, 2)), ring_size_bytes(r) / ring_data_size);
        for (u32 from = written.load(); written.load() < from + 100;) std::this_thread::yield();
        pause = true;
        for (u32 e = writer_epoch.load(); (e & 1) || writer_epoch.load() != e; e = writer_epoch.load())
            std::this_thread::yield();
        auto seen = consume_all(r, 2);
        EXPECT_FALSE(seen.empty());
        for (size_t i = 1; i < seen.size(); i++) EXPECT_EQ(seen[i].value, seen[i - 1].value + 1 + seen[i].lost);
        pause = false;
    }
    stop = true;
    writer.join();
    grace_hook = nullptr;
    EXPECT_TRUE(ring_record_is_on(r));
}

// Known fault: a growing resize that runs out of memory must leave the ring as it was:
// writable, its mutex free, CPU hotplug no longer held, its pages and events intact.
TEST_F(ring_resize_test, failed_growth_undoes_everything) {
    trace_ring* r = make_ring(2 * ring_data_size);
    for (u32 i = 0; i < 5; i++) ASSERT_EQ(write_value(r, i), 0);
    pages_left = 5;   // fewer than the 4 CPUs x 3 new pages
    EXPECT_EQ(ring_resize(r, 5 * ring_data_size), -12);
    pages_left = -1;
    EXPECT_EQ(ring_size_bytes(r), 2 * ring_data_size);
    for (int cpu = 0; cpu < max_cpus; cpu++) EXPECT_EQ(list_pages(buffer(r, cpu)), 2u);
    EXPECT_TRUE(ring_record_is_on(r));
    EXPECT_FALSE(mutex_is_held(&r->mutex));
    EXPECT_EQ(cpu_hotplug_ref_read().count, 0u);
    EXPECT_EQ(write_value(r, 5), 0);
    auto seen = consume_all(r, 0);
    ASSERT_EQ(seen.size(), 6u);
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(seen[i].value, i);
    EXPECT_EQ(ring_resize(r, 5 * ring_data_size), s32(5 * ring_data_size));
}

TEST_F(ring_resize_test, swap_cpu_buffers) {
    trace_ring* a = make_ring(3 * ring_data_size);
    trace_ring* b = make_ring(3 * ring_data_size);
    trace_ring* small = make_ring(2 * ring_data_size);
    ASSERT_EQ(write_value(a, 1), 0);
    ASSERT_EQ(write_value(b, 2), 0);
    EXPECT_EQ(ring_swap_cpu(a, small, 0), -22);
    EXPECT_EQ(ring_swap_cpu(a, b, 6), -22);
    ring_cpu_record_disable(b, 0);
    EXPECT_EQ(ring_swap_cpu(a, b, 0), -11);
    ring_cpu_record_enable(b, 0);

    // Known fault: a swap refused for an open reservation must not leave both buffers off.
    ring_event* open = ring_reserve(a, 4);
    ASSERT_NE(open, nullptr);
    *static_cast<u32*>(ring_event_payload(open)) = 3;
    EXPECT_EQ(ring_swap_cpu(a, b, 0), -16);
    EXPECT_EQ(buffer(a, 0)->record_disabled, 0);
    EXPECT_EQ(buffer(b, 0)->record_disabled, 0);
    ring_commit(a, open);
    EXPECT_EQ(write_value(b, 4), 0);

    EXPECT_EQ(ring_swap_cpu(a, b, 0), 0);
    auto in_a = consume_all(a, 0);
    auto in_b = consume_all(b, 0);
    ASSERT_EQ(in_a.size(), 2u);
    EXPECT_EQ(in_a[0].value, 2u);
    EXPECT_EQ(in_a[1].value, 4u);
    ASSERT_EQ(in_b.size(), 2u);
    EXPECT_EQ(in_b[0].value, 1u);
    EXPECT_EQ(in_b[1].value, 3u);
    EXPECT_EQ(write_value(a, 5), 0);   // the swapped-in buffer belongs to its new ring
    EXPECT_EQ(consume_all(a, 0).size(), 1u);
}

TEST_F(ring_resize_test, reset_refuses_a_buffer_with_an_open_reservation) {
    trace_ring* r = make_ring(3 * ring_data_size);
    ASSERT_EQ(write_value(r, 1), 0);
    ring_reset_cpu(r, 0);
    EXPECT_TRUE(ring_cpu_empty(r, 0));
    EXPECT_EQ(ring_cpu_entries(r, 0), 0u);
    ring_event* open = ring_reserve(r, 4);
    ASSERT_NE(open, nullptr);
    ring_reset_cpu(r, 0);
    EXPECT_FALSE(ring_record_is_on(r));
    ring_commit(r, open);
    EXPECT_EQ(consume_all(r, 0).size(), 1u);
}

}  // namespace
}  // namespace kern
