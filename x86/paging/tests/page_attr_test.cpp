// Page attributes on a linear window of 2 MB entries: a one-page change splits and moves the
// counts, a whole aligned 2 MB page stays large, read-only data stays read-only, and a
// no-execute change of a kernel virtual page spares its linear-window alias while a caching
// change reaches it.
#include <gtest/gtest.h>

#include "base/lib/radix_tree.h"
#include "memory/host/testing/fake_node.h"
#include "memory/host/testing/kvirt_node.h"
#include "memory/objects/kvirt_area.h"
#include "sched/core/run_queue.h"
#include "x86/paging/fixmap.h"
#include "x86/paging/memtype.h"
#include "x86/paging/page_attr.h"
#include "x86/paging/page_table.h"

namespace kern {
namespace {

constexpr u32 window_chunks = 32;  // 64 MB of 2 MB entries

class page_attr_test : public fake_slab_test {
protected:
    void SetUp() override {
        fake_slab_test::SetUp();
        saved_hi = pte_supported_mask_hi;
        pte_supported_mask_hi = 0x80000fffu;  // no-execute on
        for (u32 i = 0; i < window_chunks; i++) kernel_middle_table()[i] = (u64(i) << 21) | 0x183;
        direct_map_page_counts[1] = 0;
        direct_map_page_counts[2] = window_chunks;
        lowmem_mapped_pfn_limit = window_chunks * 512;
        saved_online = kvirt_node_start();
    }
    void TearDown() override {
        kvirt_node_stop(saved_online);
        for (u32 i = 0; i < window_chunks; i++) kernel_middle_table()[i] = 0;
        attr_rodata_start = attr_rodata_end = 0;
        pte_supported_mask_hi = saved_hi;
        fake_slab_test::TearDown();
    }
    u64 entry(uptr a, int* level) { return pte_read(kernel_address_lookup(a, level)); }
    u32 saved_hi = 0, saved_online = 0;
};

TEST_F(page_attr_test, one_uncached_page_splits_its_2mb_entry_and_moves_the_counts) {
    uptr a = kernel_linear_base + 0x400000 + 3 * 4096;
    ASSERT_EQ(memory_attr_uncached_raw(a, 1), 0);
    EXPECT_EQ(direct_map_page_counts[2], window_chunks - 1);
    EXPECT_EQ(direct_map_page_counts[1], 512u);
    int level;
    u64 e = entry(a, &level);
    EXPECT_EQ(level, 1);
    EXPECT_TRUE(e & pte_pcd);
    EXPECT_EQ(pte_frame(e), (a - kernel_linear_base) >> 12);
    u64 other = entry(a + 4096, &level);
    EXPECT_FALSE(other & pte_pcd);
    EXPECT_TRUE(other & pte_write);
    EXPECT_FALSE(other & pte_large);
    // Back to write-back: the entry changes, the split stays.
    ASSERT_EQ(memory_attr_write_back_raw(a, 1), 0);
    EXPECT_FALSE(entry(a, &level) & pte_pcd);
    EXPECT_EQ(direct_map_page_counts[1], 512u);
}

TEST_F(page_attr_test, a_whole_aligned_2mb_page_stays_large) {
    uptr a = kernel_linear_base + 0x600000;
    ASSERT_EQ(memory_attr_uncached_raw(a, 512), 0);
    int level;
    u64 e = entry(a, &level);
    EXPECT_EQ(level, 2);
    EXPECT_TRUE(e & pte_large);
    EXPECT_TRUE(e & pte_pcd);
    EXPECT_EQ(direct_map_page_counts[2], window_chunks);
    EXPECT_EQ(direct_map_page_counts[1], 0u);
}

TEST_F(page_attr_test, read_only_data_stays_read_only_and_text_stays_executable) {
    attr_rodata_start = kernel_linear_base + 0x800000;
    attr_rodata_end = attr_rodata_start + 2 * 4096;
    ASSERT_EQ(memory_set_readonly(attr_rodata_start, 2), 0);
    ASSERT_EQ(memory_set_writable(attr_rodata_start, 4), 0);
    int level;
    EXPECT_FALSE(entry(attr_rodata_start, &level) & pte_write);
    EXPECT_FALSE(entry(attr_rodata_start + 4096, &level) & pte_write);
    EXPECT_TRUE(entry(attr_rodata_start + 2 * 4096, &level) & pte_write);
    attr_text_start = kernel_linear_base + 0xa00000;
    attr_text_end = attr_text_start + 4096;
    ASSERT_EQ(memory_set_no_execute(attr_text_start, 2), 0);
    EXPECT_FALSE(entry(attr_text_start, &level) & pte_nx);
    EXPECT_TRUE(entry(attr_text_start + 4096, &level) & pte_nx);
    attr_text_start = attr_text_end = 0;
}

TEST_F(page_attr_test, a_no_execute_change_spares_the_alias_and_a_caching_change_reaches_it) {
    page_record* page = pages_alloc(alloc_kernel, 0);
    void* v = kvirt_map_ram(&page, 1, -1, kvirt_kernel_prot & ~pte_nx);
    ASSERT_NE(v, nullptr);
    uptr alias = uptr(page_address(page));
    ASSERT_EQ(memory_set_no_execute(uptr(v), 1), 0);
    int level;
    EXPECT_TRUE(entry(uptr(v), &level) & pte_nx);
    EXPECT_EQ(direct_map_page_counts[2], window_chunks) << "alias untouched";
    EXPECT_FALSE(entry(alias, &level) & pte_nx);
    ASSERT_EQ(memory_attr_uncached_raw(uptr(v), 1), 0);
    EXPECT_TRUE(entry(uptr(v), &level) & pte_pcd);
    EXPECT_TRUE(entry(alias, &level) & pte_pcd);
    EXPECT_EQ(level, 1) << "the alias's 2 MB entry was split";
    memory_attr_write_back_raw(uptr(v), 1);
    kvirt_unmap_ram(v, 1);
    pages_free_block(page, 0);
}

TEST_F(page_attr_test, an_address_array_turns_write_combining_and_back_page_by_page) {
    uptr pages[] = {kernel_linear_base + 0x600000 + 5 * 4096 + 12, kernel_linear_base + 0x800000};
    const uptr aligned[] = {pages[0] & ~uptr(4095), pages[1]};
    ASSERT_EQ(address_array_set_write_combining(pages, 2), 0);
    EXPECT_EQ(pages[0], aligned[0]) << "aligned down in place";
    int level;
    for (uptr a : aligned) {
        u64 e = entry(a, &level);
        EXPECT_EQ(level, 1) << "each page split out of its 2 MB entry";
        EXPECT_EQ(e & 0x18, 0x8u) << "the write-combining encoding";
    }
    EXPECT_EQ(entry(aligned[0] + 4096, &level) & 0x18, 0u) << "its neighbour keeps write-back";
    ASSERT_EQ(address_array_set_write_back(pages, 2), 0);
    for (uptr a : aligned) EXPECT_EQ(entry(a, &level) & 0x18, 0u);
}

// Caching changes take their memory-type reservation: a page made uncached cannot then be
// made write-combining (its entry keeps uncached), until write-back releases it.
TEST_F(page_attr_test, caching_changes_reserve_their_memory_type) {
    const uptr a = kernel_linear_base + 0xa00000;
    int level;
    ASSERT_EQ(memory_set_uncached(a, 2), 0);
    EXPECT_EQ(memory_set_write_combining(a + 4096, 1), -16);
    EXPECT_EQ(entry(a + 4096, &level) & 0x18, 0x10u);
    ASSERT_EQ(memory_set_write_back(a, 2), 0);
    ASSERT_EQ(memory_set_write_combining(a + 4096, 1), 0);
    EXPECT_EQ(entry(a + 4096, &level) & 0x18, 0x8u);
    uptr pages[] = {a + 4096};
    EXPECT_EQ(address_array_set_uncached(pages, 1), -16) << "the write-combining reservation holds";
    EXPECT_EQ(memtype_free(0xa01000, 0xa02000), 0);
    EXPECT_EQ(memtype_free(0xa01000, 0xa02000), -22) << "released once";
    memory_attr_write_back_raw(a + 4096, 1);
}

TEST_F(page_attr_test, unmapped_addresses_outside_the_window_fail) {
    EXPECT_EQ(memory_attr_uncached_raw(kvirt_range_start() + 0x100000, 1), -efault);
    EXPECT_EQ(memory_set_readonly(kernel_linear_base + 0x400001, 1), 0) << "aligned down";
}

}  // namespace
}  // namespace kern
