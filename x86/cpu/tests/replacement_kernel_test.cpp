// The replacement-kernel jump's preparation: the identity-table setter, the five table pages of
// a preparation (a second one replaces them, a failed one frees what it took), the hand-over
// list, and the relocation walk's model on a hand-built list, walked twice as a preserved
// context does.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "memory/host/testing/fake_node.h"
#include "memory/pages/page_alloc.h"
#include "services/new_kernel_image.h"
#include "x86/cpu/replacement_kernel.h"
#include "x86/cpu/tests/relocation_walk_model.h"
#include "x86/paging/page_table.h"

namespace kern {
namespace {

u32 table_pages_out;
int table_fail_at = -1, table_allocs;
page_record* counting_alloc(unsigned order) {
    if (table_allocs++ == table_fail_at) return nullptr;
    page_record* p = pages_alloc(alloc_kernel, order);
    if (p) table_pages_out++;
    return p;
}
void counting_free(page_record* p, unsigned order) {
    table_pages_out--;
    pages_free_block(p, order);
}
const image_page_source counting_source = {counting_alloc, counting_free};

class replacement_kernel : public fake_node_test {
protected:
    void SetUp() override {
        fake_node_test::SetUp();
        image_pages = &counting_source;
        table_pages_out = 0;
        table_fail_at = -1;
        table_allocs = 0;
        image = {};
        image.control_code_page = pages_alloc(alloc_kernel, 0);
        image.swap_page = pages_alloc(alloc_kernel, 0);
    }
    void TearDown() override {
        replacement_kernel_cleanup(&image);
        EXPECT_EQ(table_pages_out, 0u);
        pages_free_block(image.control_code_page, 0);
        pages_free_block(image.swap_page, 0);
        image_pages = &image_pages_default;
        pte_supported_mask_lo = 0xffffffffu;
    }
    static u64* table(page_record* p) { return static_cast<u64*>(page_address(p)); }
    static u32 phys(page_record* p) { return page_to_pfn(p) << 12; }
    kernel_image_record image;
};

TEST_F(replacement_kernel, the_table_setter_fills_absent_levels_and_keeps_present_ones) {
    std::vector<page_record*> t;
    for (int i = 0; i < 4; i++) {
        t.push_back(pages_alloc(alloc_kernel | alloc_zero, 0));
        memset(page_address(t[i]), 0, 4096);
    }
    identity_table_set_one(t[0], t[1], t[2], 0xc1234000, 0x1234000);
    EXPECT_EQ(table(t[0])[3], phys(t[1]) | 0x1ull);
    EXPECT_EQ(table(t[1])[9], phys(t[2]) | 0x67ull);          // bits 21-29 of 0xc1234000
    EXPECT_EQ(table(t[2])[0x34], 0x1234000ull | 0x163);        // bits 12-20
    // Another address under the same top entry: the top and middle stay as they are even when
    // other tables are offered; the leaf entry is written in the leaf already linked.
    pte_supported_mask_lo = ~0x100u;                           // no global pages here
    identity_table_set_one(t[0], t[3], t[3], 0xc1235000, 0x7777000);
    EXPECT_EQ(table(t[0])[3], phys(t[1]) | 0x1ull);
    EXPECT_EQ(table(t[1])[9], phys(t[2]) | 0x67ull);
    EXPECT_EQ(table(t[3])[0x35], 0x7777000ull | 0x63);          // written where it was told
    for (int i = 0; i < 4; i++) EXPECT_EQ(table(t[0])[i] >> 32, 0u);
    for (page_record* p : t) pages_free_block(p, 0);
}

TEST_F(replacement_kernel, preparing_maps_the_control_page_at_both_addresses) {
    ASSERT_EQ(replacement_kernel_prepare(&image), 0);
    EXPECT_EQ(table_pages_out, 5u);
    u32 pa = phys(image.control_code_page), va = u32(uptr(page_address(image.control_code_page)));
    // Walk the tables as the processor would for each address.
    for (u32 a : {va, pa}) {
        u64 top = table(image.arch_tables[table_top])[a >> 30];
        ASSERT_TRUE(top & 1) << std::hex << a;
        u64 mid = static_cast<u64*>(phys_to_virt(u32(top) & ~0xfffu))[(a >> 21) & 511];
        ASSERT_EQ(mid & 0xfff, 0x67u);
        u64 leaf = static_cast<u64*>(phys_to_virt(u32(mid) & ~0xfffu))[(a >> 12) & 511];
        EXPECT_EQ(leaf, u64(pa) | 0x163) << std::hex << a;
    }
    // Preparing again replaces the five pages rather than adding five more.
    ASSERT_EQ(replacement_kernel_prepare(&image), 0);
    EXPECT_EQ(table_pages_out, 5u);
    replacement_kernel_cleanup(&image);
    EXPECT_EQ(table_pages_out, 0u);
    for (page_record* p : image.arch_tables) EXPECT_EQ(p, nullptr);
}

TEST_F(replacement_kernel, a_failed_table_page_frees_the_ones_before_it) {
    table_fail_at = 2;
    EXPECT_EQ(replacement_kernel_prepare(&image), -enomem);
    EXPECT_EQ(table_pages_out, 0u);
    for (page_record* p : image.arch_tables) EXPECT_EQ(p, nullptr);
}

TEST_F(replacement_kernel, the_hand_over_list_leaves_the_swap_slot_alone_for_a_crash_image) {
    ASSERT_EQ(replacement_kernel_prepare(&image), 0);
    for (u8 type : {image_type_normal, image_type_crash}) {
        image.type = type;
        u32 list[4] = {1, 2, 3, 0xdeadbeef};
        replacement_handover_fill(&image, list);
        EXPECT_EQ(list[0], phys(image.control_code_page));
        EXPECT_EQ(list[1], u32(uptr(page_address(image.control_code_page))));
        EXPECT_EQ(list[2], phys(image.arch_tables[table_top]));
        EXPECT_EQ(list[3], type == image_type_crash ? 0xdeadbeef : phys(image.swap_page)) << int(type);
    }
}

TEST(relocation_walk, moves_pages_across_list_pages_and_back_again) {
    // "Memory": a handful of pages by physical address.
    std::vector<std::vector<u8>> pages(10, std::vector<u8>(4096));
    auto page = [&](u32 phys) { return pages.at(phys >> 12).data(); };
    for (u32 i = 0; i < 10; i++) memset(pages[i].data(), int(0x10 + i), 4096);
    const std::vector<std::vector<u8>> before = pages;
    // Page 1 and 2 hold the list; 3-5 are sources; 6-7 and 8 destinations; 9 the swap page.
    u32 list1[] = {0x6000 | 1, 0x3000 | 8, 0, 0x4000 | 8, 0x2000 | 2};
    u32 list2[] = {0x8000 | 1, 0x5000 | 8, 0x4};
    memcpy(pages[1].data(), list1, sizeof list1);
    memcpy(pages[2].data(), list2, sizeof list2);
    EXPECT_EQ(relocation_walk_model(0x1000 | 2, 0x9000, page), 3u);
    EXPECT_EQ(pages[6], before[3]);
    EXPECT_EQ(pages[7], before[4]);
    EXPECT_EQ(pages[8], before[5]);
    EXPECT_EQ(pages[3], before[6]);  // exchanged, not just copied
    // A preserved context walks the same list again: everything is back.
    EXPECT_EQ(relocation_walk_model(0x1000 | 2, 0x9000, page), 3u);
    for (u32 i = 3; i < 9; i++) EXPECT_EQ(pages[i], before[i]) << i;
}

}  // namespace
}  // namespace kern
