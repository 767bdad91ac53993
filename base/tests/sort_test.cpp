/*
 * Compares sort_array with std::sort on integers of many counts, then sorts three-byte records
 * with the built-in exchange and with a caller's swap function. The comparison functions return a
 * negative, zero or positive value, as for qsort.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "base/lib/sort.h"

namespace {

int compare_int(const void* a, const void* b) {
    int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
    // A plain x - y could overflow for values far apart; the difference of two tests is -1, 0 or
    // 1.
    return (x > y) - (x < y);
}

TEST(sort_array, matches_std_sort) {
    std::mt19937 rng(7);
    for (size_t n : {0, 1, 2, 3, 4, 5, 16, 17, 100, 1001}) {
        // A range of 3 yields only -1, 0 and 1, so the larger arrays are full of duplicates; the
        // wide range yields few.
        for (int range : {3, 1000000}) {
            std::vector<int> v(n);
            for (auto& x : v) x = int(rng() % unsigned(range)) - range / 2;
            auto ref = v;
            std::sort(ref.begin(), ref.end());
            kern::sort_array(v.data(), v.size(), sizeof(int), compare_int, nullptr);
            ASSERT_EQ(v, ref) << n;
        }
    }
    std::vector<int> sorted(50), reversed(50);
    for (int i = 0; i < 50; i++) sorted[i] = i, reversed[i] = 49 - i;
    kern::sort_array(reversed.data(), 50, sizeof(int), compare_int, nullptr);
    EXPECT_EQ(reversed, sorted);
}

// Odd-sized records take the byte-wise exchange; a caller's swap is used when given.
struct rec3 {
    unsigned char key, a, b;
};
int compare_rec(const void* x, const void* y) {
    return int(static_cast<const rec3*>(x)->key) - int(static_cast<const rec3*>(y)->key);
}
// A global, because the swap is a plain function pointer and has no argument for context.
int swaps;
void counting_swap(void* a, void* b, size_t size) {
    swaps++;
    // The buffer limits this swap to elements of at most 16 bytes; rec3 needs 3.
    unsigned char t[16];
    memcpy(t, a, size), memcpy(a, b, size), memcpy(b, t, size);
}

TEST(sort_array, odd_sizes_and_custom_swap) {
    std::mt19937 rng(3);
    std::vector<rec3> v(200);
    for (auto& r : v) {
        r.key = static_cast<unsigned char>(rng());
        // Both other bytes follow from the key, for example 0xff gives 0xa5 and 0x00, so a record
        // mixed from two others shows up afterwards.
        r.a = static_cast<unsigned char>(r.key ^ 0x5a);
        r.b = static_cast<unsigned char>(r.key + 1);
    }
    // The cast gives both list elements one pointer type; a bare nullptr would leave the type of
    // swap undeducible.
    for (auto swap : {static_cast<kern::sort_swap_fn>(nullptr), counting_swap}) {
        auto w = v;
        swaps = 0;
        kern::sort_array(w.data(), w.size(), sizeof(rec3), compare_rec, swap);
        for (size_t i = 0; i < w.size(); i++) {
            if (i) {
                ASSERT_LE(w[i - 1].key, w[i].key);
            }
            ASSERT_EQ(w[i].a, static_cast<unsigned char>(w[i].key ^ 0x5a));  // records stay whole
            ASSERT_EQ(w[i].b, static_cast<unsigned char>(w[i].key + 1));
        }
        if (swap) {
            EXPECT_GT(swaps, 0);
        }
    }
}

}  // namespace
