#include "base/boot_memory_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kern {
namespace {

struct expected_range {
    u64 start, end;
    u32 type;
};

std::vector<expected_range> sanitize(std::vector<firmware_map_entry> in, boot_memory_map* map = nullptr) {
    static boot_memory_map local;
    if (!map) map = &local;
    boot_memory_map_sanitize(in.data(), u32(in.size()), map);
    std::vector<expected_range> out;
    for (u32 i = 0; i < map->count; i++)
        out.push_back({map->ranges[i].start, map->ranges[i].end, map->ranges[i].type});
    return out;
}

bool operator==(const expected_range& a, const expected_range& b) {
    return a.start == b.start && a.end == b.end && a.type == b.type;
}
void PrintTo(const expected_range& r, std::ostream* os) {
    *os << std::hex << "[" << r.start << "," << r.end << ") type " << std::dec << r.type;
}

struct map_case {
    const char* what;
    std::vector<firmware_map_entry> in;
    std::vector<expected_range> out;
};

TEST(BootMemoryMap, SanitizesTableOfCases) {
    const map_case cases[] = {
        {"empty", {}, {}},
        {"zero-length entries dropped", {{0x1000, 0, 1}, {0x2000, 0x1000, 1}}, {{0x2000, 0x3000, 1}}},
        {"unsorted input sorted",
         {{0x100000, 0x100000, 1}, {0, 0x9f000, 1}},
         {{0, 0x9f000, 1}, {0x100000, 0x200000, 1}}},
        {"adjacent same type merged", {{0, 0x1000, 1}, {0x1000, 0x1000, 1}}, {{0, 0x2000, 1}}},
        {"adjacent different types kept", {{0, 0x1000, 1}, {0x1000, 0x1000, 2}},
         {{0, 0x1000, 1}, {0x1000, 0x2000, 2}}},
        {"reserved inside usable wins",
         {{0, 0x10000, 1}, {0x4000, 0x1000, 2}},
         {{0, 0x4000, 1}, {0x4000, 0x5000, 2}, {0x5000, 0x10000, 1}}},
        {"usable over reserved loses (order does not matter)",
         {{0x4000, 0x1000, 2}, {0, 0x10000, 1}},
         {{0, 0x4000, 1}, {0x4000, 0x5000, 2}, {0x5000, 0x10000, 1}}},
        {"partial overlap", {{0, 0x3000, 1}, {0x2000, 0x2000, 3}}, {{0, 0x2000, 1}, {0x2000, 0x4000, 3}}},
        {"two non-usable: higher type", {{0, 0x2000, 2}, {0x1000, 0x2000, 4}},
         {{0, 0x1000, 2}, {0x1000, 0x3000, 4}}},
        {"duplicates collapse", {{0, 0x1000, 1}, {0, 0x1000, 1}}, {{0, 0x1000, 1}}},
        {"wrapping length clipped at 2^64", {{0xfffffffffffff000ull, 0x2000, 2}},
         {{0xfffffffffffff000ull, ~0ull, 2}}},
        {"holes stay holes", {{0, 0x1000, 1}, {0x3000, 0x1000, 1}}, {{0, 0x1000, 1}, {0x3000, 0x4000, 1}}},
        {"unknown type 0 is not usable", {{0, 0x2000, 1}, {0x1000, 0x1000, 0}},
         {{0, 0x1000, 1}, {0x1000, 0x2000, 0}}},
    };
    for (const map_case& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.what;
}

TEST(BootMemoryMap, CountFromBlockCappedAtTable) {
    static boot_param_block block;
    memset(&block, 0, sizeof(block));
    for (u32 i = 0; i < firmware_map_max; i++)
        block.firmware_map[i] = {u64(i) * 0x2000, 0x1000, 1};
    block.firmware_map_count = 255;  // claims more than the table holds
    static boot_memory_map map;
    EXPECT_EQ(boot_memory_map_read(&block, &map), firmware_map_max);
    EXPECT_EQ(map.given, 255u);
    EXPECT_EQ(map.dropped, 255u - firmware_map_max);
    EXPECT_EQ(boot_memory_map_total(&map, 1), u64(firmware_map_max) * 0x1000);
}

TEST(BootMemoryMap, WorstCaseFitsAndTotals) {
    // Every entry nested inside the previous one: the most pieces the walk can produce.
    std::vector<firmware_map_entry> in;
    for (u32 i = 0; i < firmware_map_max; i++)
        in.push_back({u64(i) * 0x1000, u64(2 * (firmware_map_max - i)) * 0x1000, i % 2 ? 2u : 1u});
    boot_memory_map map;
    auto out = sanitize(in, &map);
    ASSERT_LE(out.size(), size_t(boot_memory_map_max));
    for (size_t i = 1; i < out.size(); i++) EXPECT_LE(out[i - 1].end, out[i].start);
    u64 total = boot_memory_map_total(&map, 1) + boot_memory_map_total(&map, 2);
    EXPECT_EQ(total, u64(2 * firmware_map_max) * 0x1000);
}

}  // namespace
}  // namespace kern
