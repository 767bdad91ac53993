// The bring-up's frame limit: RAM above the linear window or above the processor's physical
// address width gets no records and is counted as left out; ranges far above the limit never
// wrap onto low frames.
#include <gtest/gtest.h>

#include "memory/memory_bringup.h"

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

TEST(memory_frame_limit, ram_past_the_window_or_the_address_width_is_capped_and_counted) {
    struct row {
        const char* what;
        boot_memory_map map;
        u32 mapped_limit, bits;
        u32 limit;
        u64 left_out;
        bool by_width;
    };
    const row rows[] = {
        {"fits", map_of({{mb, 512 * mb, 1}, {512 * mb, 600 * mb, 2}}), window_896, 36, u32(512 * mb >> 12), 0, false},
        {"5 GB: the window caps", map_of({{mb, 3 * gb, 1}, {4 * gb, 6 * gb, 1}}), window_896, 36, window_896,
         3 * gb - 896 * mb + 2 * gb, false},
        {"a 32-bit width caps a wide window", map_of({{mb, 3 * gb, 1}, {4 * gb, 5 * gb, 1}}), u32(8 * gb >> 12), 32,
         u32(3 * gb >> 12), gb, true},
        {"a range at 16 TB does not wrap", map_of({{mb, 64 * mb, 1}, {1ull << 44, (1ull << 44) + 64 * mb, 1}}),
         window_896, 52, u32(64 * mb >> 12), 64 * mb, false},
        {"reserved memory does not count", map_of({{mb, 64 * mb, 1}, {4 * gb, 5 * gb, 2}}), window_896, 36,
         u32(64 * mb >> 12), 0, false},
    };
    for (const row& r : rows) {
        memory_cap cap;
        EXPECT_EQ(memory_frame_limit(r.map, r.mapped_limit, r.bits, &cap), r.limit) << r.what;
        EXPECT_EQ(cap.left_out_bytes, r.left_out) << r.what;
        EXPECT_EQ(cap.by_width, r.by_width) << r.what;
    }
}

}  // namespace
}  // namespace kern
