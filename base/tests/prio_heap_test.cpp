// The bounded priority heap: it keeps the least elements offered, hands back exactly the
// others, and fails cleanly without memory.
#include "base/lib/prio_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/tests/node_counter.h"

namespace kern {
namespace {

// With "greater" as the order, the greatest kept element sits at the root, where the next one to
// give up is found.
bool int_greater(void* a, void* b) { return *static_cast<int*>(a) > *static_cast<int*>(b); }

TEST(prio_heap, keeps_the_least_and_hands_back_the_rest) {
    // Must come before the first heap, since it installs the counting allocator for this scope.
    testing::node_counter nodes;
    std::mt19937 rng(11);
    for (int room : {1, 2, 7, 64}) {
        // Covers an empty input, a single element, an exactly full heap, one element too many and
        // far too many.
        for (int n : {0, 1, room, room + 1, 500}) {
            SCOPED_TRACE(std::to_string(room) + " " + std::to_string(n));
            std::vector<int> values(static_cast<size_t>(n));
            for (int& v : values) v = int(rng() % 100);  // duplicates on purpose
            prio_heap heap;
            // The size is given in bytes, so room pointers' worth makes max equal to room.
            ASSERT_EQ(prio_heap_init(&heap, u32(room * sizeof(void*)), alloc_kernel, int_greater), 0);
            EXPECT_EQ(heap.max, room);
            std::vector<int> out;
            // The heap keeps pointers into values, so that vector must not grow while the heap is
            // in use. Insert returns null while there is room, otherwise the element that lost,
            // possibly the new one: with room 1 holding 3, an offered 8 comes straight back.
            for (int& v : values)
                if (void* p = prio_heap_insert(&heap, &v)) out.push_back(*static_cast<int*>(p));
            std::vector<int> kept;
            for (int i = 0; i < heap.size; i++) kept.push_back(*static_cast<int*>(heap.ptrs[i]));
            // The root is the greatest kept element.
            if (heap.size) {
                EXPECT_EQ(kept[0], *std::max_element(kept.begin(), kept.end()));
            }
            std::sort(kept.begin(), kept.end());
            std::vector<int> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            size_t keep = std::min(size_t(room), sorted.size());
            EXPECT_EQ(kept, std::vector<int>(sorted.begin(), sorted.begin() + long(keep)));
            std::sort(out.begin(), out.end());
            // Kept and returned elements together must make up the whole input: 5, 1, 9, 1 with
            // room 2 keeps 1, 1 and returns 5, 9.
            EXPECT_EQ(out, std::vector<int>(sorted.begin() + long(keep), sorted.end()));
            prio_heap_free(&heap);
        }
    }
    EXPECT_EQ(testing::node_counter::live, 0);
    // The next allocation fails, so init has to report it.
    testing::node_counter::fail_after = 0;
    prio_heap heap;
    EXPECT_EQ(prio_heap_init(&heap, 4096, alloc_kernel, int_greater), -enomem);
}

}  // namespace
}  // namespace kern
