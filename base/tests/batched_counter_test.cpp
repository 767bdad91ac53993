// Batched counters and 64-bit atomics.
#include "base/lib/atomic64.h"
#include "base/lib/batched_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kern {
namespace {

TEST(Atomic64, CarriesAcrossHalves) {
    atomic_u64 a = KERN_ATOMIC_U64_INIT(0xffffffffull);
    EXPECT_EQ(atomic_u64_add_return(&a, 1), 0x100000000ull);
    EXPECT_EQ(atomic_u64_sub_return(&a, 2), 0xfffffffeull);
    EXPECT_EQ(atomic_u64_xchg(&a, 0x123456789abcdef0ull), 0xfffffffeull);
    EXPECT_EQ(atomic_u64_read(&a), 0x123456789abcdef0ull);
    atomic_u64_set(&a, 0);
    EXPECT_EQ(atomic_u64_sub_return(&a, 1), ~0ull);
    EXPECT_EQ(atomic_u64_cmpxchg(&a, 5, 6), ~0ull);
    EXPECT_EQ(atomic_u64_cmpxchg(&a, ~0ull, 6), ~0ull);
    EXPECT_EQ(atomic_u64_read(&a), 6u);
}

TEST(Atomic64, ConcurrentAddsAreNotLost) {
    atomic_u64 a = KERN_ATOMIC_U64_INIT(0xfffff000ull);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] { for (int i = 0; i < 50000; ++i) atomic_u64_add(&a, 3); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(atomic_u64_read(&a), 0xfffff000ull + 4ull * 50000 * 3);
}

TEST(BatchedCounter, FoldsAtBatch) {
    batched_counter c;
    ASSERT_EQ(batched_counter_init(&c, 100), 0);
    batched_counter_add(&c, batched_counter_batch - 1);
    EXPECT_EQ(batched_counter_read(&c), 100) << "below the batch stays per-CPU";
    EXPECT_EQ(batched_counter_sum(&c), 100 + batched_counter_batch - 1);
    batched_counter_add(&c, 1);
    EXPECT_EQ(batched_counter_read(&c), 100 + batched_counter_batch);
    batched_counter_add(&c, -5);
    batched_counter_add(&c, s64(1) << 40);  // a large amount folds at once
    EXPECT_EQ(batched_counter_read(&c), 100 + batched_counter_batch - 5 + (s64(1) << 40));
    EXPECT_EQ(batched_counter_sum(&c), batched_counter_read(&c));
    batched_counter_add(&c, -(s64(1) << 41));
    EXPECT_LT(batched_counter_read(&c), 0);
    EXPECT_EQ(batched_counter_read_positive(&c), 0);
    EXPECT_EQ(batched_counter_compare(&c, 0, batched_counter_batch), -1);
    batched_counter_set(&c, 7);
    EXPECT_EQ(batched_counter_sum(&c), 7);
    EXPECT_EQ(batched_counter_compare(&c, 7, batched_counter_batch), 0);
    batched_counter_add(&c, 3);
    EXPECT_EQ(batched_counter_compare(&c, 8, batched_counter_batch), 1) << "exact sum decides when close";
    batched_counter_destroy(&c);
}

// Reads take the total's halves without a lock: while the lock holder moves it across the
// 2^32 boundary and back, a read gives one of the two totals, never a mix of their halves.
TEST(BatchedCounter, ReadIsNeverTorn) {
    static batched_counter c;
    const s64 below = (s64(1) << 32) - 1;
    ASSERT_EQ(batched_counter_init(&c, below), 0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            batched_counter_add_batch(&c, 1, 1);
            batched_counter_add_batch(&c, -1, 1);
        }
    });
    int torn = 0;
    for (int i = 0; i < 2000000; ++i) {
        s64 v = batched_counter_read(&c);
        torn += v != below && v != below + 1;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(batched_counter_sum(&c), below);
}

}  // namespace
}  // namespace kern
