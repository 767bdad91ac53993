// Cache description files: the leaf fields as text, and the leaves taken from CPUID leaf 4
// with the CPUs that share each cache.
#include <gtest/gtest.h>

#include <string>

#include "base/host/hw_fake.h"
#include "x86/cpu/cache_info.h"

namespace kern {
namespace {

std::string show(const cache_leaf_record& l, const char* attr) {
    char page[4096] = {};
    long n = cache_leaf_show(&l, attr, page);
    return std::string(page, size_t(n > 0 ? n : 0));
}

TEST(cache_info, leaf_fields_show_as_one_line_each) {
    // 64-byte lines, one partition, 8 ways, 64 sets: a 32 KB level-1 data cache.
    cache_leaf_record l = {.ax = 0x21, .bx = 0x01c0003f, .cx = 63, .size = 32768, .northbridge = nullptr,
                           .shared_cpus = 0x5};
    struct {
        const char* attr;
        const char* text;
    } rows[] = {{"coherency_line_size", "64\n"}, {"physical_line_partition", "1\n"}, {"ways_of_associativity", "8\n"},
                {"number_of_sets", "64\n"},      {"size", "32K\n"},                  {"level", "1\n"},
                {"type", "Data\n"},              {"shared_cpu_list", "0,2\n"},       {"shared_cpu_map", "5\n"},
                {"no_such_file", ""}};
    for (auto& r : rows) EXPECT_EQ(show(l, r.attr), r.text) << r.attr;
    l.ax = 0x7f;  // type 31: no known word
    EXPECT_EQ(show(l, "type"), "Unknown\n");
}

cpuid_result leaves(u32 leaf, u32 sub) {
    if (leaf == 0) return {4, 0, 0, 0};
    if (leaf != 4) return {};
    // Sub-leaf 0: L1 data, one thread each; 1: L2 unified shared by two threads.
    if (sub == 0) return {0x21, 0x01c0003f, 63, 0};
    if (sub == 1) return {0x43 | (1u << 14), 0x03c0003f, 4095, 0};
    return {};
}

TEST(cache_info, leaves_come_from_cpuid_and_sharing_follows_apic_ids) {
    hw_fake_reset();
    hw_fake().cpuid_reader = leaves;
    for (int cpu = 0; cpu < 4; cpu++) cache_leaves_fill(cpu, u32(cpu));
    hw_fake().cpuid_reader = nullptr;
    EXPECT_EQ(cache_leaf_count[1], 2u);
    EXPECT_EQ(cache_leaves[1][1].size, 4096u * 64 * 16);
    EXPECT_EQ(show(cache_leaves[1][0], "shared_cpu_list"), "1\n");
    EXPECT_EQ(show(cache_leaves[1][1], "shared_cpu_list"), "0-1\n");
    EXPECT_EQ(show(cache_leaves[2][1], "shared_cpu_list"), "2-3\n");
    EXPECT_EQ(show(cache_leaves[3][1], "type"), "Unified\n");
}

}  // namespace
}  // namespace kern
