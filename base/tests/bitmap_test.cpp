// Bitmaps at word edges, against a std::vector<bool> reference.
#include "base/lib/bitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kern {
namespace {

u32 ref_next(const std::vector<bool>& r, u32 start, bool v) {
    for (u32 i = start; i < r.size(); ++i)
        if (r[i] == v)
            return i;
    return u32(r.size());
}

TEST(Bitmap, SingleBitsAtWordEdges) {
    u32 map[3] = {};
    for (u32 b : {0u, 31u, 32u, 63u, 64u, 95u}) {
        EXPECT_FALSE(bit_test_and_set(b, map)) << b;
        EXPECT_TRUE(bit_test(b, map)) << b;
        EXPECT_TRUE(bit_test_and_set(b, map)) << b;
    }
    EXPECT_EQ(map[0], 0x80000001u);
    EXPECT_EQ(map[1], 0x80000001u);
    EXPECT_EQ(map[2], 0x80000001u);
    EXPECT_EQ(bitmap_weight(map, 96), 6u);
    EXPECT_TRUE(bit_test_and_clear(32, map));
    EXPECT_FALSE(bit_test_and_clear(32, map));
    EXPECT_TRUE(bit_test_and_change(33, map) == false && bit_test(33, map));
    bit_clear(31, map);
    bit_change(33, map);
    EXPECT_EQ(map[0], 1u);
    EXPECT_EQ(map[1], 0x80000000u);
}

TEST(Bitmap, SearchesReturnSizeWhenNone) {
    u32 map[3] = {};
    for (u32 size : {1u, 31u, 32u, 33u, 63u, 64u, 65u, 96u}) {
        EXPECT_EQ(bitmap_first_set(map, size), size);
        EXPECT_EQ(bitmap_next_set(map, size, size), size);
        EXPECT_EQ(bitmap_next_zero(map, size, size + 5), size);
        EXPECT_EQ(bitmap_last_set(map, size), size);
    }
    // Bits past the size do not count, in either direction.
    map[1] = 0xfffffffe;  // bits 33..63
    EXPECT_EQ(bitmap_first_set(map, 33), 33u);
    EXPECT_EQ(bitmap_first_set(map, 34), 33u);
    EXPECT_EQ(bitmap_last_set(map, 33), 33u);
    EXPECT_EQ(bitmap_last_set(map, 40), 39u);
    bitmap_fill(map, 70);
    EXPECT_EQ(map[2], 0x3fu);
    EXPECT_EQ(bitmap_next_zero(map, 70, 0), 70u);
    EXPECT_TRUE(bitmap_full(map, 70));
    EXPECT_FALSE(bitmap_full(map, 71));
}

TEST(Bitmap, RangesAgainstReference) {
    std::mt19937 rng(1);
    for (u32 size : {1u, 31u, 32u, 33u, 64u, 65u, 100u, 127u, 128u, 200u}) {
        std::vector<u32> map(bitmap_words(size) + 1, 0);
        const u32 guard = 0xa5a5a5a5;
        map.back() = guard;
        std::vector<bool> ref(size);
        for (int round = 0; round < 300; ++round) {
            u32 start = rng() % size;
            u32 len = rng() % (size - start + 1);
            bool set = rng() & 1;
            if (set)
                bitmap_set_range(map.data(), start, len);
            else
                bitmap_clear_range(map.data(), start, len);
            for (u32 i = start; i < start + len; ++i)
                ref[i] = set;
            u32 from = rng() % (size + 2);
            ASSERT_EQ(bitmap_next_set(map.data(), size, from), ref_next(ref, from, true)) << size << " " << from;
            ASSERT_EQ(bitmap_next_zero(map.data(), size, from), ref_next(ref, from, false)) << size << " " << from;
            u32 last = size;
            for (u32 i = size; i-- > 0;)
                if (ref[i]) { last = i; break; }
            ASSERT_EQ(bitmap_last_set(map.data(), size), last);
            u32 weight = 0;
            for (bool b : ref) weight += b;
            ASSERT_EQ(bitmap_weight(map.data(), size), weight);
            ASSERT_EQ(map.back(), guard) << "wrote past the bitmap";
        }
    }
}

TEST(Bitmap, RangeCrossingWords) {
    u32 map[3] = {};
    bitmap_set_range(map, 30, 36);  // 30..65
    EXPECT_EQ(map[0], 0xc0000000u);
    EXPECT_EQ(map[1], 0xffffffffu);
    EXPECT_EQ(map[2], 0x3u);
    bitmap_clear_range(map, 31, 34);  // 31..64
    EXPECT_EQ(map[0], 0x40000000u);
    EXPECT_EQ(map[1], 0u);
    EXPECT_EQ(map[2], 0x2u);
    bitmap_set_range(map, 5, 0);
    EXPECT_EQ(map[0], 0x40000000u);
}

TEST(Bitmap, Regions) {
    u32 map[2] = {};
    bit_set(1, map);
    EXPECT_EQ(bitmap_region_find_free(map, 64, 2), 4);  // 0..3 holds bit 1
    EXPECT_EQ(map[0], 0xf2u);
    EXPECT_EQ(bitmap_region_claim(map, 8, 3), 0);
    EXPECT_EQ(bitmap_region_claim(map, 8, 3), -ebusy);
    bitmap_region_release(map, 8, 3);
    EXPECT_EQ(bitmap_region_claim(map, 8, 3), 0);
    EXPECT_EQ(bitmap_region_find_free(map, 64, 5), 32);
    EXPECT_EQ(bitmap_region_find_free(map, 64, 5), -enospc);
}

TEST(Bitmap, Popcount) {
    EXPECT_EQ(popcount32(0), 0);
    EXPECT_EQ(popcount32(0x80000001u), 2);
    EXPECT_EQ(popcount32(~0u), 32);
}

TEST(CpuMask, NextInBothAndAnyExcept) {
    cpu_mask a{0b1011}, b{0b1110}, none{0};
    EXPECT_EQ(cpu_mask_next_in_both(-1, &a, &b), 1);
    EXPECT_EQ(cpu_mask_next_in_both(1, &a, &b), 3);
    EXPECT_EQ(cpu_mask_next_in_both(3, &a, &b), max_cpus);
    EXPECT_EQ(cpu_mask_next_in_both(-1, &a, &none), max_cpus);
    EXPECT_EQ(cpu_mask_any_except(&a, 0), 1);
    EXPECT_EQ(cpu_mask_any_except(&a, 1), 0);
    cpu_mask one{0b100};
    EXPECT_EQ(cpu_mask_any_except(&one, 2), max_cpus);
    EXPECT_EQ(cpu_mask_any_except(&one, 3), 2);
    // Bits above max_cpus are not CPUs.
    cpu_mask high{1u << max_cpus};
    EXPECT_EQ(cpu_mask_first(&high), max_cpus);
    EXPECT_EQ(cpu_mask_any_except(&high, 0), max_cpus);
    int seen = 0;
    for_each_cpu_in(cpu, &b) seen |= 1 << cpu;
    EXPECT_EQ(seen, 0b1110);
    EXPECT_EQ(cpu_mask_weight(&b), 3);
}

}  // namespace
}  // namespace kern
