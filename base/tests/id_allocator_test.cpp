// Id tables: lowest free id, -11 until preloaded, -28 at the maximum, reuse and get_above.
#include "base/lib/id_allocator.h"

#include "base/tests/node_counter.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace kern {
namespace {

// The offset of 8 keeps id 0 off null, so a stored pointer never looks like the nullptr that
// id_table_find returns for a free id: id 0 gives 8, id 300 gives 2408.
void* ptr_for(int id) { return reinterpret_cast<void*>(uptr(id) * 8 + 8); }

class IdAllocator : public ::testing::Test {
protected:
    // Runs after the test body, so each test has to destroy its table first. A failed ASSERT
    // leaves the body early and skips that, so a leak reported next to it may be only a
    // consequence.
    void TearDown() override { EXPECT_EQ(testing::node_counter::live, 0) << "layers leaked"; }
    testing::node_counter nodes;
};

// Preload-and-retry, as callers do.
int get(id_table* t, int start, int* id) {
    for (;;) {
        // The stored pointer is built from start, not from the id handed out: two calls with start
        // 300 give ids 300 and 301, both holding ptr_for(300).
        int r = id_allocator_get_above(t, ptr_for(start), start, id);
        if (r != -eagain)
            return r;
        // Only -eagain leads here; -enospc and the other results have already ended the loop,
        // since more nodes would not change them.
        if (int e = id_allocator_preload(t, alloc_kernel); e < 0)
            return e;
    }
}

TEST_F(IdAllocator, RetryUntilPreloaded) {
    id_table t;
    id_table_init(&t, 1000);
    int id = -1;
    EXPECT_EQ(id_allocator_get(&t, ptr_for(0), &id), -eagain);
    ASSERT_EQ(id_allocator_preload(&t, alloc_kernel), 0);
    EXPECT_EQ(id_allocator_get(&t, ptr_for(0), &id), 0);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(id_table_find(&t, 0), ptr_for(0));
    id_table_destroy(&t);
}

TEST_F(IdAllocator, ExhaustionAndReuse) {
    // The limits sit on both sides of 32 and of 1024 = 32 * 32, where the tree needs another
    // layer; 0 is a table with a single id.
    for (int max : {0, 31, 32, 33, 1023, 1024, 1500}) {
        id_table t;
        id_table_init(&t, max);
        for (int i = 0; i <= max; ++i) {
            int id = -1;
            ASSERT_EQ(get(&t, 0, &id), 0) << max;
            ASSERT_EQ(id, i) << "not the lowest free id, max " << max;
        }
        int id = -1;
        EXPECT_EQ(get(&t, 0, &id), -enospc) << max;
        // A start at the taken maximum and one past the maximum both report a full table, not a
        // bad argument.
        EXPECT_EQ(get(&t, max, &id), -enospc);
        EXPECT_EQ(get(&t, max + 1, &id), -enospc);
        // Released ids come back lowest first.
        id_allocator_release(&t, max);
        id_allocator_release(&t, max / 2);
        id_allocator_release(&t, max / 2);  // twice: no effect
        EXPECT_EQ(id_table_find(&t, max / 2), nullptr);
        ASSERT_EQ(get(&t, 0, &id), 0);
        EXPECT_EQ(id, max / 2);
        // With max 0 both releases name the same id, so only one comes back; with max 33 the ids
        // return as 16, then 33.
        if (max / 2 != max) {
            ASSERT_EQ(get(&t, 0, &id), 0);
            EXPECT_EQ(id, max);
        }
        EXPECT_EQ(get(&t, 0, &id), -enospc);
        id_table_destroy(&t);
    }
}

TEST_F(IdAllocator, GetAbove) {
    id_table t;
    id_table_init(&t);
    int id = -1;
    ASSERT_EQ(get(&t, 300, &id), 0);
    EXPECT_EQ(id, 300);
    EXPECT_EQ(id_table_find(&t, 300), ptr_for(300));
    ASSERT_EQ(get(&t, 300, &id), 0);
    EXPECT_EQ(id, 301);
    ASSERT_EQ(get(&t, 0, &id), 0);
    EXPECT_EQ(id, 0);
    ASSERT_EQ(get(&t, 0x7ffffff0, &id), 0);
    EXPECT_EQ(id, 0x7ffffff0);
    EXPECT_EQ(id_table_find(&t, 0x7ffffff0), ptr_for(0x7ffffff0));
    ASSERT_EQ(get(&t, 1, &id), 0);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(id_allocator_get_above(&t, nullptr, -1, &id), -einval);
    EXPECT_EQ(id_table_find(&t, -5), nullptr);
    // 299 was never handed out, though its neighbour 300 shares the same block of 32 ids (288 to
    // 319).
    EXPECT_EQ(id_table_find(&t, 299), nullptr);
    EXPECT_EQ(id_table_replace(&t, 299, nullptr), err_ptr(-enoent));
    // Replace returns the previous pointer, which for id 301 is ptr_for(300), because get stored
    // it by start.
    EXPECT_EQ(id_table_replace(&t, 301, ptr_for(7)), ptr_for(300));
    EXPECT_EQ(id_table_find(&t, 301), ptr_for(7));
    id_table_destroy(&t);
}

TEST_F(IdAllocator, FullRangeBelowStartGrowsTree) {
    // Every id of the first layer from 10 up is taken while 5 is free: an id above 31 must
    // still be found.
    id_table t;
    id_table_init(&t);
    int id;
    for (int i = 0; i < 32; ++i) ASSERT_EQ(get(&t, i, &id), 0);
    id_allocator_release(&t, 5);
    ASSERT_EQ(get(&t, 10, &id), 0);
    EXPECT_EQ(id, 32);
    ASSERT_EQ(get(&t, 0, &id), 0);
    EXPECT_EQ(id, 5);
    id_table_destroy(&t);
}

TEST_F(IdAllocator, PreloadFailureAndUnusedReserve) {
    id_table t;
    id_table_init(&t);
    testing::node_counter::fail_after = 0;
    EXPECT_EQ(id_allocator_preload(&t, alloc_kernel), -enomem);
    int id;
    EXPECT_EQ(id_allocator_get(&t, nullptr, &id), -eagain);
    // The counter's setting is static and has to be lifted before the next get, whose preload must
    // succeed.
    testing::node_counter::fail_after = -1;
    ASSERT_EQ(get(&t, 0, &id), 0);
    id_allocator_release(&t, 0);
    id_table_destroy(&t);  // frees the tree and the reserve
}

TEST_F(IdAllocator, RandomAgainstSet) {
    std::mt19937 rng(9);
    id_table t;
    id_table_init(&t, 5000);
    std::set<int> used;
    for (int step = 0; step < 20000; ++step) {
        // About two steps in three allocate, so the table tends to fill up. An empty set forces an
        // allocation, as the other branch would compute a remainder by zero.
        if (used.empty() || rng() % 3) {
            // Starts from 5001 to 5199 lie past the table's maximum; want then stays -1 and
            // -enospc is expected.
            int start = int(rng() % 5200);
            int want = -1;
            for (int i = start; i <= 5000; ++i)
                if (!used.count(i)) { want = i; break; }
            int id = -1;
            int r = get(&t, start, &id);
            if (want < 0) {
                ASSERT_EQ(r, -enospc);
            } else {
                ASSERT_EQ(r, 0);
                ASSERT_EQ(id, want);
                used.insert(id);
            }
        } else {
            auto it = used.begin();
            std::advance(it, rng() % used.size());
            ASSERT_NE(id_table_find(&t, *it), nullptr);
            id_allocator_release(&t, *it);
            ASSERT_EQ(id_table_find(&t, *it), nullptr);
            // Erasing invalidates the iterator, so this comes after the last use of *it.
            used.erase(it);
        }
    }
    id_table_destroy(&t);
}

}  // namespace
}  // namespace kern
