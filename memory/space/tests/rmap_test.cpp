// The way back from a page: anonymous records across a fork copy, the file index sharing one
// place for equal intervals, ageing with a locked region, and unmapping a file page everywhere.
#include <algorithm>
#include <vector>

#include "memory/cache/file_index.h"
#include "memory/cache/page_cache.h"
#include "memory/space/rmap.h"
#include "memory/tests/address_space_fixture.h"
#include "vfs/files/open_file.h"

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
    if (!file_for_index.use_count)
        file_for_index.use_count = 1;  // the test's own reference: puts never free it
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
    EXPECT_EQ(mapping.region_index.root, &a->index_node.tree);  // b hangs off a: the same interval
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
    EXPECT_EQ(mapping.region_index.root, &b->index_node.tree);
    EXPECT_EQ(region_unmap(space, base + 0x100000, user_page), 0);
    EXPECT_EQ(mapping.region_index.root, nullptr);
    EXPECT_EQ(file_for_index.use_count, 1);  // only the test's own reference is left
    file_page->owner = nullptr;
    page_ref_drop(file_page);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

TEST_F(rmap_test, the_index_walks_members_and_siblings_and_promotes_in_order) {
    file_mapping_record m;
    file_mapping_init(&m, nullptr, alloc_kernel, nullptr);
    region_record r[5] = {};
    const u32 offsets[5] = {4, 4, 4, 0, 6};
    for (int i = 0; i < 5; i++) {
        r[i].start = 0x1000000u * u32(i + 1);
        r[i].end = r[i].start + 3 * user_page;
        r[i].page_offset = offsets[i];
        mapping_index_insert(&r[i], &m.region_index);
    }
    auto collect = [&](u32 first, u32 last) {
        std::vector<region_record*> v;
        for (region_record* x = nullptr; (x = mapping_index_next(&m.region_index, x, first, last));) v.push_back(x);
        std::sort(v.begin(), v.end());
        return v;
    };
    using list = std::vector<region_record*>;
    EXPECT_EQ(collect(0, 100), (list{&r[0], &r[1], &r[2], &r[3], &r[4]}));
    EXPECT_EQ(collect(2, 2), (list{&r[3]}));
    EXPECT_EQ(collect(6, 6), (list{&r[0], &r[1], &r[2], &r[4]}));
    EXPECT_EQ(collect(8, 8), (list{&r[4]}));
    EXPECT_EQ(collect(9, 20), list{});
    // Removing the member and then a middle sibling keeps the rest reachable.
    mapping_index_remove(&r[0], &m.region_index);
    EXPECT_EQ(collect(5, 5), (list{&r[1], &r[2]}));
    mapping_index_remove(&r[2], &m.region_index);
    EXPECT_EQ(collect(0, 100), (list{&r[1], &r[3], &r[4]}));
    for (int i : {1, 3, 4}) mapping_index_remove(&r[i], &m.region_index);
    EXPECT_EQ(m.region_index.root, nullptr);
}

}  // namespace
}  // namespace kern
