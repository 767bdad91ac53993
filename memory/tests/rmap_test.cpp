// The way back from a page: anonymous records across a fork copy, the file index sharing one
// place for equal intervals, ageing with a locked region, and unmapping a file page everywhere.
#include "memory/file_index.h"
#include "memory/page_cache.h"
#include "memory/rmap.h"
#include "memory/tests/address_space_fixture.h"
#include "vfs/open_file.h"

namespace kern {
namespace {

using rmap_test = address_space_test;
constexpr uptr base = 0x10000000;
constexpr u32 rw = rf_read | rf_write;

TEST_F(rmap_test, after_a_fork_copy_the_child_owns_what_it_writes_and_both_map_the_rest) {
    map_anon(base, 2 * user_page, rw);
    fault(base, true);
    fault(base + user_page, true);
    address_space_record* child = address_space_duplicate(space);
    ASSERT_NE(child, nullptr);
    region_record* pr = region_find(space, base);
    region_record* cr = region_find(child, base);
    EXPECT_NE(cr->anon, pr->anon);
    EXPECT_EQ(cr->anon->root, pr->anon->root);
    fault(base, true, child);
    page_record* mine = pfn_to_page(u32(pte_frame(walk_entry(child, base))));
    EXPECT_EQ(uptr(mine->owner), uptr(cr->anon) + 1);
    // The page both still map is found through the parent's record in both spaces.
    page_record* shared = pfn_to_page(u32(pte_frame(walk_entry(space, base + user_page))));
    EXPECT_EQ(page_mapped_in_region(shared, pr), 1);
    EXPECT_EQ(page_mapped_in_region(shared, cr), 1);
    EXPECT_EQ(page_mapped_in_region(mine, pr), 0);
    u32 flags;
    // The parent's entry was accessed, the child's copy of it starts clear; ageing clears it.
    EXPECT_EQ(page_referenced(shared, false, nullptr, &flags), 1);
    EXPECT_EQ(page_referenced(shared, false, nullptr, &flags), 0);
    address_space_put(child);
    s32 live = anon_records_live;
    EXPECT_EQ(region_unmap(space, base, 2 * user_page), 0);
    EXPECT_LT(anon_records_live, live);  // the last region of a record frees it
}

file_mapping_record mapping;
page_record* file_page;
u32 one_page_fault(region_record*, fault_request* req) {
    page_ref_get(file_page);
    req->page = file_page;
    return 0;
}
const region_operation_table one_page_ops = {.fault = one_page_fault};
open_file file_for_index;

region_record* file_region(address_space_record* s, uptr at, u32 flags) {
    region_record* r = region_record_alloc();
    r->start = at;
    r->end = at + user_page;
    r->flags = flags | rf_may_read | rf_may_write;
    r->protection = region_page_protection(r->flags);
    r->ops = &one_page_ops;
    r->file = &file_for_index;
    file_get(&file_for_index);
    EXPECT_EQ(region_insert(s, r), 0);
    return r;
}

TEST_F(rmap_test, equal_intervals_share_one_place_and_ageing_and_unmapping_find_every_mapping) {
    file_mapping_init(&mapping, nullptr, alloc_kernel, nullptr);
    file_for_index = {};
    file_for_index.mapping = &mapping;
    file_page = pages_alloc(alloc_kernel, 0);
    file_page->owner = &mapping;
    file_page->index = 0;
    region_record* a = file_region(space, base, rf_read | rf_shared);
    region_record* b = file_region(space, base + 0x100000, rf_read | rf_shared);
    EXPECT_EQ(mapping.region_index.root, a);  // b hangs off a: the same interval
    EXPECT_EQ(mapping_index_next(&mapping.region_index, nullptr, 0, 0), a);
    EXPECT_EQ(mapping_index_next(&mapping.region_index, a, 0, 0), b);
    EXPECT_EQ(mapping_index_next(&mapping.region_index, b, 0, 0), nullptr);
    fault(base, false);
    fault(base + 0x100000, false);
    EXPECT_EQ(file_page->map_count, 1);
    u32 flags;
    page_lock(file_page);
    EXPECT_EQ(page_referenced(file_page, true, nullptr, &flags), 2);
    EXPECT_EQ(page_referenced(file_page, true, nullptr, &flags), 0);  // cleared by the first
    // A locked region stops the ageing walk with the locked flag.
    a->flags |= rf_locked;
    page_referenced(file_page, true, nullptr, &flags);
    EXPECT_TRUE(flags & rf_locked);
    a->flags &= ~rf_locked;
    EXPECT_EQ(page_unmap(file_page, unmap_ignore_access), unmap_done);
    EXPECT_EQ(file_page->map_count, -1);
    EXPECT_EQ(walk_entry(space, base), 0u);
    EXPECT_EQ(walk_entry(space, base + 0x100000), 0u);
    page_unlock_and_wake(file_page);
    // Removing the member promotes its sibling.
    EXPECT_EQ(region_unmap(space, base, user_page), 0);
    EXPECT_EQ(mapping.region_index.root, b);
    EXPECT_EQ(region_unmap(space, base + 0x100000, user_page), 0);
    EXPECT_EQ(mapping.region_index.root, nullptr);
    EXPECT_EQ(file_for_index.use_count, 0);
    file_page->owner = nullptr;
    page_ref_drop(file_page);
}

}  // namespace
}  // namespace kern
