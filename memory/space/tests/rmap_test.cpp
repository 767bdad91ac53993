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

TEST_F(rmap_test, a_sibling_added_beside_a_sibling_follows_it_and_one_beside_the_member_goes_last) {
    file_mapping_record m;
    file_mapping_init(&m, nullptr, alloc_kernel, nullptr);
    region_record r[4] = {};
    for (int i = 0; i < 4; i++) {
        r[i].start = 0x1000000u * u32(i + 1);
        r[i].end = r[i].start + 2 * user_page;
        r[i].page_offset = 7;
    }
    auto walk = [&] {
        std::vector<region_record*> v;
        for (region_record* x = nullptr; (x = mapping_index_next(&m.region_index, x, 0, 100));) v.push_back(x);
        return v;
    };
    using list = std::vector<region_record*>;
    mapping_index_insert(&r[0], &m.region_index);
    mapping_index_add_sibling(&r[1], &r[0]);  // the member's first sibling: both point at each other
    EXPECT_EQ(r[0].index_node.head, &r[1]);
    EXPECT_EQ(r[1].index_node.head, &r[0]);
    mapping_index_add_sibling(&r[2], &r[0]);  // beside the member: at the end
    mapping_index_add_sibling(&r[3], &r[1]);  // beside a sibling: right after it
    EXPECT_EQ(r[3].index_node.head, nullptr);
    EXPECT_EQ(walk(), (list{&r[0], &r[1], &r[3], &r[2]}));
    mapping_index_remove(&r[0], &m.region_index);
    EXPECT_EQ(walk(), (list{&r[1], &r[3], &r[2]}));
    for (int i : {3, 1, 2}) mapping_index_remove(&r[i], &m.region_index);
    EXPECT_EQ(m.region_index.root, nullptr);
}

TEST_F(rmap_test, a_pages_address_in_a_region_by_index_alone) {
    region_record r = {};
    r.start = 0x20000000;
    r.end = r.start + 8 * user_page;
    r.page_offset = 0x10;
    page_record page = {};  // no owner: the raw form never asks whose it is
    struct row {
        u32 index;
        u32 flags;
        long address;
    } rows[] = {
        {0x10, 0, 0x20000000},
        {0x17, 0, 0x20007000},
        {0x18, 0, -efault},                 // one past the end
        {0x0f, 0, -efault},                 // below the region's offset
        {0xffffffffu, 0, -efault},          // far enough to wrap a 32-bit address
        {0, rf_huge, -efault},              // huge index 0 is page 0, below offset 0x10
    };
    for (const row& x : rows) {
        page.index = x.index;
        r.flags = x.flags;
        EXPECT_EQ(page_address_in_region_raw(&page, &r), x.address) << std::hex << x.index;
    }
    // A huge region counts its pages' indexes in 2 MB units.
    r.flags = rf_huge;
    r.page_offset = 512;
    r.end = r.start + 2 * span_2m;
    page.index = 2;
    EXPECT_EQ(page_address_in_region_raw(&page, &r), long(0x20000000 + span_2m));
    // The checked form refuses a page that belongs to no mapping of the region.
    r.flags = 0;
    r.page_offset = 0x10;
    page.index = 0x11;
    EXPECT_EQ(page_address_in_region_raw(&page, &r), long(0x20001000));
    EXPECT_EQ(page_address_in_region(&page, &r), -efault);
}

}  // namespace
}  // namespace kern
