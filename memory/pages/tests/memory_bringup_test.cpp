// The bring-up's frame limit: RAM above the processor's physical address width gets no
// records and is counted as left out, RAM above the linear window is high memory; ranges far
// above the limit never wrap onto low frames.
#include <gtest/gtest.h>

#include "memory/pages/memory_bringup.h"

namespace kern {
namespace {

boot_memory_map map_of(std::initializer_list<memory_range> ranges) {
    static boot_memory_map m;
    m = {};
    for (const memory_range& r : ranges) m.ranges[m.count++] = r;
    return m;
}

constexpr u64 mb = 1ull << 20, gb = 1ull << 30;
constexpr u32 window_896 = u32(896 * mb >> 12);

TEST(memory_frame_limit, ram_past_the_address_width_is_capped_and_counted_past_the_window_is_high) {
    struct row {
        const char* what;
        boot_memory_map map;
        u32 mapped_limit, bits;
        u32 limit, low;
        u64 left_out;
        bool by_width;
    };
    const u32 f512 = u32(512 * mb >> 12);
    const row rows[] = {
        {"fits", map_of({{mb, 512 * mb, 1}, {512 * mb, 600 * mb, 2}}), window_896, 36, f512, f512, 0, false},
        {"5 GB: high memory above the window", map_of({{mb, 3 * gb, 1}, {4 * gb, 6 * gb, 1}}), window_896, 36,
         u32(6 * gb >> 12), window_896, 0, false},
        {"a 32-bit width caps", map_of({{mb, 3 * gb, 1}, {4 * gb, 5 * gb, 1}}), window_896, 32, u32(3 * gb >> 12),
         window_896, gb, true},
        {"a range at 16 TB does not wrap", map_of({{mb, 64 * mb, 1}, {1ull << 44, (1ull << 44) + 64 * mb, 1}}),
         window_896, 52, u32(64 * mb >> 12), u32(64 * mb >> 12), 64 * mb, true},
        {"reserved memory does not count", map_of({{mb, 64 * mb, 1}, {4 * gb, 5 * gb, 2}}), window_896, 36,
         u32(64 * mb >> 12), u32(64 * mb >> 12), 0, false},
    };
    for (const row& r : rows) {
        memory_cap cap;
        EXPECT_EQ(memory_frame_limit(r.map, r.mapped_limit, r.bits, &cap), r.limit) << r.what;
        EXPECT_EQ(cap.low_limit, r.low) << r.what;
        EXPECT_EQ(cap.left_out_bytes, r.left_out) << r.what;
        EXPECT_EQ(cap.by_width, r.by_width) << r.what;
    }
}

TEST(memory_range_frames, whole_frames_below_the_limit_and_nothing_from_far_above) {
    struct row {
        memory_range r;
        bool any;
        u32 start, end;
    };
    const row rows[] = {
        {{0x1800, 0x5000, 1}, true, 2, 5},                             // partial frames at both ends drop
        {{mb, 2 * gb, 1}, true, 256, window_896},                      // cut at the limit
        {{1ull << 44, (1ull << 44) + mb, 1}, false, 0, 0},             // would wrap to frames 0..255
        {{(1ull << 44) - mb, (1ull << 44) + mb, 1}, false, 0, 0},
        {{~0ull - 2 * mb, ~0ull, 1}, false, 0, 0},                     // up to the last byte
        {{0x1800, 0x1fff, 1}, false, 0, 0},                            // no whole frame
    };
    for (const row& r : rows) {
        u32 s = 0, e = 0;
        EXPECT_EQ(memory_range_frames(r.r, window_896, &s, &e), r.any) << r.r.start;
        if (r.any) {
            EXPECT_EQ(s, r.start) << r.r.start;
            EXPECT_EQ(e, r.end) << r.r.start;
        }
    }
}

}  // namespace
}  // namespace kern
