// The circular queue: set-up sizes, element copies across the buffer's end and the counters'
// wrap, a producer and a consumer thread without a lock, records with both prefix widths, user
// copies that fault part way, and scatter lists over a buffer of scattered frames.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/host/user_fault.h"
#include "base/lib/scatter_list.h"
#include "core/kernel/circular_queue.h"
#include "memory/host/testing/fake_node.h"
#include "memory/host/testing/kvirt_node.h"
#include "memory/objects/kvirt_area.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

constexpr u32 near_wrap = 0xfffffff0u;

std::vector<u8> sequence(u32 n, u8 first = 1) {
    std::vector<u8> v(n);
    for (u32 i = 0; i < n; i++) v[i] = u8(first + i);
    return v;
}

using circular_queue_alloc = fake_slab_test;

TEST_F(circular_queue_alloc, sizes_round_down_and_refuse_what_holds_fewer_than_two) {
    const struct {
        u32 count, element_size;
        int result;
        u32 mask;
    } cases[] = {
        {1000, 1, 0, 511}, {2, 1, 0, 1}, {3, 4, 0, 1}, {1, 1, -22, 0}, {0, 1, -22, 0},
        {16, 0, -22, 0},                           // no element size
        {0x80000000u, 2, -22, 0},                  // 4 GB of bytes: the product overflows
        {0x10000, 0x10000, -22, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " x " << c.element_size);
        circular_queue q;
        memset(&q, 0x5a, sizeof q);
        EXPECT_EQ(fifo_alloc(&q, c.count, c.element_size, alloc_kernel), c.result);
        EXPECT_EQ(q.mask, c.mask);
        EXPECT_EQ(q.input, 0u);
        EXPECT_EQ(q.output, 0u);
        EXPECT_EQ(q.data != nullptr, c.result == 0);
        if (c.result == 0) {
            EXPECT_EQ(fifo_unused(&q), c.mask + 1);
            fifo_free(&q);
            EXPECT_EQ(q.data, nullptr);
            EXPECT_EQ(q.mask, 0u);
        }
    }
    sized_alloc_fail_hook = [](size_t) { return true; };
    circular_queue q;
    EXPECT_EQ(fifo_alloc(&q, 64, 1, alloc_kernel), -12);
    sized_alloc_fail_hook = nullptr;
    EXPECT_EQ(q.mask, 0u);
    u8 b = 1;
    EXPECT_EQ(fifo_put(&q, &b, 1), 0u) << "an unusable queue takes nothing";
    EXPECT_EQ(fifo_take(&q, &b, 1), 0u);
    u32 copied = 7;
    EXPECT_EQ(fifo_from_user(&q, &b, 1, &copied), 0);
    EXPECT_EQ(copied, 0u);
}

TEST(circular_queue, init_buffer_counts_whole_elements) {
    alignas(8) u8 buffer[100];
    const struct {
        u32 bytes, element_size;
        int result;
        u32 mask;
    } cases[] = {{100, 1, 0, 63}, {100, 12, 0, 7}, {100, 40, 0, 1}, {100, 51, -22, 0}, {100, 0, -22, 0}, {1, 1, -22, 0}};
    for (const auto& c : cases) {
        circular_queue q;
        EXPECT_EQ(fifo_init_buffer(&q, buffer, c.bytes, c.element_size), c.result) << c.element_size;
        EXPECT_EQ(q.mask, c.mask) << c.element_size;
    }
}

TEST(circular_queue, put_stops_at_free_space_and_copies_wrap_the_buffer_end) {
    u8 buffer[8];
    circular_queue q;
    ASSERT_EQ(fifo_init_buffer(&q, buffer, 8, 1), 0);
    auto in = sequence(10);
    EXPECT_EQ(fifo_put(&q, in.data(), 10), 8u);
    EXPECT_EQ(fifo_unused(&q), 0u);
    u8 out[16] = {};
    EXPECT_EQ(fifo_take(&q, out, 3), 3u);
    EXPECT_EQ(fifo_put(&q, in.data() + 8, 2), 2u);
    EXPECT_EQ(fifo_put(&q, in.data(), 3), 1u);
    EXPECT_EQ(buffer[0], 9) << "the put after the take went round the end";
    u8 peeked[8] = {};
    EXPECT_EQ(fifo_peek(&q, peeked, 8), 8u);
    EXPECT_EQ(fifo_used(&q), 8u) << "peek removes nothing";
    EXPECT_EQ(fifo_take(&q, out + 3, 10), 8u);
    const u8 want[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1};
    EXPECT_EQ(memcmp(out, want, 11), 0);
    EXPECT_EQ(memcmp(peeked, want + 3, 8), 0);
    EXPECT_EQ(fifo_take(&q, out, 1), 0u);
}

// Four-byte elements with both counters just below 2^32: used and free stay right as input,
// then output, pass the wrap, and every element comes out whole and in order.
TEST(circular_queue, counters_passing_two_to_the_32) {
    u32 buffer[16];
    circular_queue q;
    ASSERT_EQ(fifo_init_buffer(&q, buffer, sizeof buffer, 4), 0);
    q.input = q.output = near_wrap + 3;
    u32 next_in = 0, next_out = 0;
    for (int round = 0; round < 40; round++) {
        u32 chunk[11];
        u32 n = 1 + round % 11;
        for (u32 i = 0; i < n; i++) chunk[i] = next_in + i;
        u32 put = fifo_put(&q, chunk, n);
        next_in += put;
        EXPECT_EQ(fifo_used(&q), next_in - next_out);
        EXPECT_EQ(fifo_unused(&q), 16 - (next_in - next_out));
        u32 got[16];
        u32 took = fifo_take(&q, got, (round * 7) % 13);
        for (u32 i = 0; i < took; i++) ASSERT_EQ(got[i], next_out + i) << "round " << round;
        next_out += took;
    }
    EXPECT_LT(q.input, near_wrap) << "the input counter wrapped";
    EXPECT_EQ(q.input - q.output, next_in - next_out);
}

// One producer and one consumer thread, no lock: a byte stream in uneven chunks through a
// 64-byte queue whose counters wrap early; the consumer sees every byte once, in order.
TEST(circular_queue, producer_and_consumer_threads_without_a_lock) {
    u8 buffer[64];
    circular_queue q;
    ASSERT_EQ(fifo_init_buffer(&q, buffer, sizeof buffer, 1), 0);
    q.input = q.output = near_wrap;
    constexpr u32 total = 1 << 20;
    std::thread producer([&] {
        u8 chunk[37];
        for (u32 sent = 0; sent < total;) {
            u32 n = 1 + sent % 37;
            if (n > total - sent) n = total - sent;
            for (u32 i = 0; i < n; i++) chunk[i] = u8((sent + i) * 7);
            u32 put = 0;
            while (put < n) put += fifo_put(&q, chunk + put, n - put);
            sent += n;
        }
    });
    u32 received = 0, bad = 0;
    u8 got[29];
    while (received < total) {
        u32 n = fifo_take(&q, got, 1 + received % 29);
        for (u32 i = 0; i < n; i++) bad += got[i] != u8((received + i) * 7);
        received += n;
    }
    producer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(fifo_used(&q), 0u);
}

// Records with each prefix width: several lengths that wrap the buffer end with the counters
// near 2^32, the prefix's byte order, a short room, skip, and lengths beyond the prefix range.
TEST(circular_queue, records_with_one_and_two_byte_prefixes) {
    for (u32 w : {1u, 2u}) {
        SCOPED_TRACE(::testing::Message() << "prefix " << w);
        std::vector<u8> buffer(1024);
        circular_queue q;
        ASSERT_EQ(fifo_init_buffer(&q, buffer.data(), 1024, 1), 0);
        q.input = q.output = near_wrap - 1000;  // the buffer end and the wrap both pass
        EXPECT_EQ(fifo_record_peek(&q, buffer.data(), 10, w), 0u) << "empty";
        u8 out[400];
        for (u32 round = 0; round < 40; round++) {
            u32 len = (round * 97) % (w == 1 ? 256 : 300);
            auto data = sequence(len + 1, u8(round));  // never empty: memcmp takes no null
            ASSERT_EQ(fifo_record_put(&q, data.data(), len, w), len);
            ASSERT_EQ(fifo_record_len_peek(&q, w), len);
            ASSERT_EQ(fifo_record_take(&q, out, sizeof out, w), len);
            ASSERT_EQ(memcmp(out, data.data(), len), 0) << "round " << round;
        }
        EXPECT_EQ(fifo_used(&q), 0u);

        // Low byte first.
        u32 at = q.input & q.mask;
        auto data = sequence(0x102);
        u32 len = w == 2 ? 0x102 : 0xfe;
        ASSERT_EQ(fifo_record_put(&q, data.data(), len, w), len);
        EXPECT_EQ(buffer[at], len & 0xff);
        if (w == 2) {
            EXPECT_EQ(buffer[(at + 1) & q.mask], 0x01);
        }

        // A room smaller than the record copies the room and removes the whole record.
        ASSERT_EQ(fifo_record_put(&q, "abc", 3, w), 3u);
        u32 full = 0;
        EXPECT_EQ(fifo_record_peek_into(&q, out, 5, w, &full), 5u);
        EXPECT_EQ(full, len);
        EXPECT_EQ(fifo_record_take(&q, out, 5, w), 5u);
        EXPECT_EQ(fifo_record_len_peek(&q, w), 3u);
        fifo_record_skip(&q, w);
        EXPECT_EQ(fifo_used(&q), 0u);
        fifo_record_skip(&q, w);
        EXPECT_EQ(fifo_used(&q), 0u) << "skipping on an empty queue moves nothing";

        // No room for length + prefix: nothing written.
        std::vector<u8> fill(1000);
        ASSERT_EQ(fifo_put(&q, fill.data(), 1000), 1000u);
        EXPECT_EQ(fifo_record_put(&q, fill.data(), 24 - w + 1, w), 0u);
        EXPECT_EQ(fifo_used(&q), 1000u);
        EXPECT_EQ(fifo_record_put(&q, fill.data(), 24 - w, w), 24 - w) << "an exact fit";
    }
}

// A record longer than a one-byte prefix holds is cut to 255 elements; otherwise the prefix
// would say 44 (300 & 0xff) beside 300 stored elements and the records after it would be
// read from the middle of its data.
TEST(circular_queue, record_put_beyond_the_prefix_range_is_cut) {
    std::vector<u8> buffer(1024);
    circular_queue q;
    ASSERT_EQ(fifo_init_buffer(&q, buffer.data(), 1024, 1), 0);
    auto big = sequence(300);
    EXPECT_EQ(fifo_record_put(&q, big.data(), 300, 1), 255u);
    EXPECT_EQ(fifo_record_put(&q, "next", 4, 1), 4u);
    u8 out[300];
    EXPECT_EQ(fifo_record_take(&q, out, sizeof out, 1), 255u);
    EXPECT_EQ(memcmp(out, big.data(), 255), 0);
    EXPECT_EQ(fifo_record_take(&q, out, sizeof out, 1), 4u);
    EXPECT_EQ(memcmp(out, "next", 4), 0);
    EXPECT_EQ(fifo_used(&q), 0u);
    // The same clamp when a device filled the record.
    fifo_record_len_poke(&q, 70000, 2);
    EXPECT_EQ(fifo_record_len_peek(&q, 2), 65535u);
    EXPECT_EQ(fifo_used(&q), 65535u + 2) << "input advanced by the clamped length";
    const struct {
        u32 length, w, clamped;
    } clamps[] = {{300, 1, 255}, {255, 1, 255}, {70000, 2, 65535}, {65535, 2, 65535}, {256, 2, 256}, {0, 1, 0}};
    for (const auto& c : clamps) EXPECT_EQ(fifo_len_clamp(c.length, c.w), c.clamped) << c.length << " w " << c.w;
}

// User memory is two pages of the test process; a fault predicate makes the second one fault.
class circular_queue_user : public ::testing::Test {
protected:
    void SetUp() override {
        saved_limit_ = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffff;
        for (u32 i = 0; i < 8192; i++) user_[i] = u8(i * 3);
        ASSERT_EQ(fifo_init_buffer(&q_, buffer_, sizeof buffer_, 4), 0);
        q_.input = q_.output = near_wrap;
    }
    void TearDown() override {
        host_user_fault = nullptr;
        current_thread()->user_address_limit = saved_limit_;
    }
    static void second_page_faults() {
        host_user_fault = [](const void* a) { return uptr(a) >= uptr(user_ + 4096) && uptr(a) < uptr(user_ + 8192); };
    }
    alignas(4096) static inline u8 user_[8192];
    u32 buffer_[1024];
    circular_queue q_;
    u32 saved_limit_ = 0;
};

TEST_F(circular_queue_user, a_fault_counts_only_whole_elements) {
    u32 copied = 0;
    // 10 bytes before the faulting page: two whole elements and half of a third.
    EXPECT_EQ(fifo_from_user(&q_, user_ + 4096 - 10, 40, &copied), 0) << "no fault yet";
    EXPECT_EQ(copied, 40u);
    q_.input = q_.output = near_wrap;
    second_page_faults();
    EXPECT_EQ(fifo_from_user(&q_, user_ + 4096 - 10, 40, &copied), -14);
    EXPECT_EQ(copied, 8u);
    EXPECT_EQ(fifo_used(&q_), 2u);
    // Out again into the faulting page: nothing fits before it.
    EXPECT_EQ(fifo_to_user(&q_, user_ + 4096, 8, &copied), -14);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(fifo_used(&q_), 2u);
    // 6 bytes before it: one element leaves.
    EXPECT_EQ(fifo_to_user(&q_, user_ + 4096 - 6, 8, &copied), -14);
    EXPECT_EQ(copied, 4u);
    EXPECT_EQ(fifo_used(&q_), 1u);
    host_user_fault = nullptr;
    EXPECT_EQ(fifo_to_user(&q_, user_, 100, &copied), 0);
    EXPECT_EQ(copied, 4u);
    EXPECT_EQ(fifo_used(&q_), 0u);
    EXPECT_EQ(fifo_copy_from_user(&q_, user_ + 4096 - 10, 10, 0, nullptr), 0u);
    second_page_faults();
    EXPECT_EQ(fifo_copy_from_user(&q_, user_ + 4096 - 10, 10, 0, &copied), 8u) << "elements not copied";
    EXPECT_EQ(copied, 8u);
}

TEST_F(circular_queue_user, records_from_and_to_user) {
    u32 copied = 0;
    // 300 elements with a one-byte prefix are cut to 255.
    ASSERT_EQ(fifo_init_buffer(&q_, buffer_, sizeof buffer_, 1), 0);
    q_.input = q_.output = near_wrap;
    EXPECT_EQ(fifo_record_from_user(&q_, user_, 300, &copied, 1), 0);
    EXPECT_EQ(copied, 255u);
    EXPECT_EQ(fifo_record_len_peek(&q_, 1), 255u);
    EXPECT_EQ(fifo_used(&q_), 256u);
    // A fault adds nothing.
    second_page_faults();
    EXPECT_EQ(fifo_record_from_user(&q_, user_ + 4000, 200, &copied, 2), -14);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(fifo_used(&q_), 256u);
    // ... and removes nothing.
    EXPECT_EQ(fifo_record_to_user(&q_, user_ + 4000, 255, &copied, 1), -14);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(fifo_used(&q_), 256u);
    host_user_fault = nullptr;
    // A room of 10 takes 10 bytes and the whole record.
    EXPECT_EQ(fifo_record_to_user(&q_, user_ + 6000, 10, &copied, 1), 0);
    EXPECT_EQ(copied, 10u);
    EXPECT_EQ(fifo_used(&q_), 0u);
    for (int i = 0; i < 10; i++) EXPECT_EQ(user_[6000 + i], u8(i * 3));
    EXPECT_EQ(fifo_record_to_user(&q_, user_, 10, &copied, 1), 0) << "empty";
    EXPECT_EQ(copied, 0u);
    // No room for length + prefix: nothing copied.
    EXPECT_EQ(fifo_record_from_user(&q_, user_, 5000, &copied, 2), 0);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(fifo_used(&q_), 0u);
}

// A 16 KB queue over four pages mapped in the kernel's virtual range from frames f, f+1, g,
// g+1: a region gets one entry per run of consecutive frames and per piece either side of the
// buffer end.
class circular_queue_dma : public fake_slab_test {
protected:
    void SetUp() override {
        fake_slab_test::SetUp();
        saved_online_ = kvirt_node_start();
        frames_[0] = pfn_to_page(5000), frames_[1] = pfn_to_page(5001);
        frames_[2] = pfn_to_page(6000), frames_[3] = pfn_to_page(6001);
        buffer_ = kvirt_map_ram(frames_, 4, -1, kvirt_kernel_prot);
        ASSERT_NE(buffer_, nullptr);
        ASSERT_EQ(fifo_init_buffer(&q_, buffer_, 4 * 4096, 1), 0);
        scatter_list_init(list_, 8);
    }
    void TearDown() override {
        kvirt_unmap_ram(buffer_, 4);
        kvirt_node_stop(saved_online_);
        fake_slab_test::TearDown();
    }
    struct piece {
        page_record* page;
        u32 offset, length;
    };
    void expect_entries(u32 used, std::vector<piece> want) {
        ASSERT_EQ(used, want.size());
        for (u32 i = 0; i < used; i++) {
            SCOPED_TRACE(::testing::Message() << "entry " << i);
            EXPECT_EQ(scatter_list_page(&list_[i]), want[i].page);
            EXPECT_EQ(list_[i].offset, want[i].offset);
            EXPECT_EQ(list_[i].length, want[i].length);
        }
    }
    page_record* frames_[4];
    void* buffer_ = nullptr;
    circular_queue q_;
    scatter_list_entry list_[8];
    u32 saved_online_ = 0;
};

TEST_F(circular_queue_dma, free_and_used_space_by_runs_of_frames) {
    // Free space from 0x100: pages 0-1 are one run, 2-3 the next.
    q_.input = q_.output = near_wrap + 0x100 - (near_wrap & q_.mask);
    expect_entries(fifo_dma_in_prepare(&q_, list_, 8, 0x10000),
                   {{frames_[0], 0x100, 0x2000 - 0x100}, {frames_[2], 0, 0x2000}, {frames_[0], 0, 0x100}});
    EXPECT_EQ(fifo_used(&q_), 0u) << "the counters are the caller's to advance";
    // At most the given length, and at most the entries given.
    expect_entries(fifo_dma_in_prepare(&q_, list_, 8, 0x1000), {{frames_[0], 0x100, 0x1000}});
    expect_entries(fifo_dma_in_prepare(&q_, list_, 1, 0x10000), {{frames_[0], 0x100, 0x2000 - 0x100}});
    // A device filled 0x3000 bytes: the used space starts in page 0 and ends in page 3.
    q_.input += 0x3000;
    expect_entries(fifo_dma_out_prepare(&q_, list_, 8, 0x10000),
                   {{frames_[0], 0x100, 0x1f00}, {frames_[2], 0, 0x1100}});
    expect_entries(fifo_dma_in_prepare(&q_, list_, 8, 0x10000),
                   {{frames_[3], 0x100, 0xf00}, {frames_[0], 0, 0x100}});
    // The list's own end stops the walk before the count does.
    scatter_list_init(list_, 2);
    q_.output = 0x1ff0;  // used space from 0x10 bytes before page 2 ...
    q_.input = q_.output + 0x3000;
    expect_entries(fifo_dma_out_prepare(&q_, list_, 8, 0x10000),
                   {{frames_[1], 0xff0, 0x10}, {frames_[2], 0, 0x2000}});
}

TEST_F(circular_queue_dma, record_forms_leave_room_for_and_skip_the_prefix) {
    q_.input = q_.output = 0x1ffe;  // the two-byte prefix fills the end of page 1
    expect_entries(fifo_record_dma_in_prepare(&q_, list_, 8, 0x100, 2), {{frames_[2], 0, 0x100}});
    // The length is cut to a one-byte prefix's range.
    expect_entries(fifo_record_dma_in_prepare(&q_, list_, 8, 0x20000, 1), {{frames_[1], 0xfff, 1}, {frames_[2], 0, 0xfe}});
    // The pages are not this process's memory, so the device's record is queued by hand.
    q_.input += 0x102;
    expect_entries(fifo_record_dma_out_prepare(&q_, list_, 8, 0x10000, 2), {{frames_[2], 0, 0x100}});
    q_.output = q_.input;
    EXPECT_EQ(fifo_record_dma_out_prepare(&q_, list_, 8, 0x10000, 2), 0u) << "empty";
    q_.input = q_.output + 16 * 1024 - 1;
    EXPECT_EQ(fifo_record_dma_in_prepare(&q_, list_, 8, 1, 1), 0u) << "no room for length + prefix";
    EXPECT_DEATH(fifo_record_dma_in_prepare(&q_, list_, 8, 1, 0), "");
    EXPECT_DEATH(fifo_record_dma_out_prepare(&q_, list_, 8, 1, 0), "");
}

}  // namespace
}  // namespace kern
