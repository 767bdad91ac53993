// The pool and its reservations on the fake node: resize, surplus and overcommit over an
// allocator that fails on demand, reservation at map time, the sub-pool's limit, the owner's
// copy-on-write with an empty pool, pinning a whole entry, and placement of huge mappings.
#include <gtest/gtest.h>

#include "base/host/testing/setting_text.h"
#include "memory/huge/huge_pages.h"
#include "memory/pages/page_alloc.h"
#include "memory/tests/address_space_fixture.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "x86/paging/huge_entry.h"
#include "x86/task/thread.h"

namespace kern {

long huge_unmapped_area(open_file* file, uptr address, u32 length, u32 page_offset, u32 flags);

namespace {

constexpr u32 mb2 = 0x200000;
int alloc_budget = -1;  // blocks the fake allocator still hands out; -1: no limit

page_record* budget_alloc(allocation_flags flags, unsigned order) {
    if (alloc_budget == 0) return nullptr;
    if (alloc_budget > 0) alloc_budget--;
    return pages_alloc(flags, order);
}

// The byte behind a user address of a huge mapping, as the processor finds it.
u8* huge_byte(address_space_record* s, uptr a) {
    u64 top = s->top_table[a >> 30];
    if (!(top & 1)) return nullptr;
    u64 m = static_cast<u64*>(phys_to_virt(uptr(top & pte_frame_mask)))[(a >> 21) & 511];
    if (!(m & 1) || !(m & pte_large)) return nullptr;
    return static_cast<u8*>(phys_to_virt(uptr(m & pte_frame_mask))) + (a & (mb2 - 1));
}

u64 huge_entry_at(address_space_record* s, uptr a) {
    u64* e = huge_pte_find(s, a);
    return e ? *e : 0;
}

class huge_pool_test : public address_space_test {
protected:
    huge_pool* pool = nullptr;
    std::vector<open_file*> files;
    void SetUp() override {
        address_space_test::SetUp();
        root_task.own_address_space = space;
        // Every mount of an earlier test lived on that test's allocator.
        list_init(&huge_fs_type.superblocks);
        huge_pool_count = 0;
        huge_pools_init();
        pool = huge_default_pool();
        alloc_budget = -1;
        huge_block_alloc = budget_alloc;
    }
    void TearDown() override {
        for (open_file* f : files) file_put(f);
        files.clear();
        if (space) address_space_put(space);
        space = nullptr;
        rcu_callbacks_run();
        huge_internal_forget();
        rcu_callbacks_run();
        alloc_budget = -1;
        huge_pool_resize(pool, 0);
        EXPECT_EQ(pool->total, 0u);
        EXPECT_EQ(pool->reserved, 0u);
        root_task.own_address_space = nullptr;
        address_space_test::TearDown();
    }
    void counts(u32 total, u32 free, u32 reserved, u32 surplus) {
        EXPECT_EQ(pool->total, total);
        EXPECT_EQ(pool->free, free);
        EXPECT_EQ(pool->reserved, reserved);
        EXPECT_EQ(pool->surplus, surplus);
    }
    // A new file of a mount, opened for reading and writing.
    open_file* file_in(mount_public* m, const char* name) {
        name_record n = name_record_of(name);
        direntry* e = direntry_alloc_child(m->root, &n);
        direntry_rehash(e);  // as a lookup leaves it, so that unmount finds the name
        inode_record* dir = m->root->inode;
        EXPECT_EQ(dir->ops->create(dir, e, 0600, nullptr), 0);
        path_pair p = {mount_hold(m), e};
        open_file* f = file_alloc_for_path(&p, file_mode_read | file_mode_write, e->inode->default_file_ops);
        files.push_back(f);
        return f;
    }
    long map_file(open_file* f, u32 length, u32 flags, uptr at = 0) {
        return region_map_core(space, f, at, length, rf_read | rf_write, flags | (at ? map_fixed : 0), 0);
    }
    long map_anon_huge(u32 length, u32 flags = map_private) {
        open_file* f = huge_file_setup("anon", length, rf_no_reserve);
        if (is_err(f)) return ptr_err(f);
        long a = region_map_core(space, f, 0, length, rf_read | rf_write, flags, 0);
        file_put(f);
        return a;
    }
};

}  // namespace

TEST_F(huge_pool_test, resize_grows_until_the_allocator_fails_and_shrinks_to_the_count) {
    alloc_budget = 3;
    EXPECT_EQ(huge_pool_resize(pool, 5), 3u);
    counts(3, 3, 0, 0);
    EXPECT_EQ(huge_pool_resize(pool, 1), 1u);
    counts(1, 1, 0, 0);
    alloc_budget = -1;
    EXPECT_EQ(huge_pool_resize(pool, 0), 0u);
    counts(0, 0, 0, 0);
}

TEST_F(huge_pool_test, overcommit_bounds_surplus_and_failed_accounting_undoes_itself) {
    // A limit of 0 borrows nothing.
    EXPECT_EQ(huge_pool_account(pool, 1), -enomem);
    counts(0, 0, 0, 0);
    // Within the limit: borrowed pages wait on the free list for the promise.
    pool->overcommit = 2;
    EXPECT_EQ(huge_pool_account(pool, 2), 0);
    counts(2, 2, 2, 2);
    EXPECT_EQ(huge_pool_account(pool, 1), -enomem);  // beyond the limit
    counts(2, 2, 2, 2);
    EXPECT_EQ(huge_pool_account(pool, -2), 0);
    counts(0, 0, 0, 0);
    // The allocator fails half way: what was borrowed goes back.
    pool->overcommit = 3;
    alloc_budget = 1;
    EXPECT_EQ(huge_pool_account(pool, 2), -enomem);
    counts(0, 0, 0, 0);
    pool->overcommit = 0;
}

TEST_F(huge_pool_test, shrinking_below_the_reserved_keeps_them_and_lowered_pages_return_when_freed) {
    ASSERT_EQ(huge_pool_resize(pool, 4), 4u);
    ASSERT_EQ(huge_pool_account(pool, 3), 0);
    EXPECT_EQ(huge_pool_resize(pool, 1), 1u);
    counts(3, 3, 3, 2);
    EXPECT_EQ(huge_pool_account(pool, -3), 0);
    counts(1, 1, 0, 0);
    // A page in use when the pool is lowered becomes surplus and leaves when freed.
    page_record* page;
    {
        spinlock_guard g(huge_pool_lock);
        page = huge_pool_page_dequeue(pool, 0);
    }
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(huge_pool_resize(pool, 0), 0u);
    counts(1, 0, 0, 1);
    page_ref_drop(page);
    counts(0, 0, 0, 0);
    EXPECT_EQ(page_allocator_check(), "");
}

TEST_F(huge_pool_test, private_mappings_reserve_at_map_time_and_the_second_is_refused_then) {
    ASSERT_EQ(huge_pool_resize(pool, 3), 3u);
    long a = map_anon_huge(2 * mb2);
    ASSERT_GT(a, 0) << a;
    counts(3, 3, 2, 0);
    EXPECT_EQ(map_anon_huge(2 * mb2), -enomem);  // one page left for a two-page promise
    counts(3, 3, 2, 0);
    // A third page may still go to a mapping that fits.
    long b = map_anon_huge(mb2);
    ASSERT_GT(b, 0);
    counts(3, 3, 3, 0);
    // Every promised page is there at fault time.
    for (uptr x : {uptr(a), uptr(a) + mb2, uptr(b)}) {
        EXPECT_EQ(fault(x + 0x1234, true), fault_write_done);
        ASSERT_NE(huge_byte(space, x + 0x1234), nullptr);
        EXPECT_EQ(*huge_byte(space, x + 0x1234), 0);
    }
    counts(3, 0, 0, 0);
    EXPECT_EQ(region_unmap(space, uptr(a), 2 * mb2), 0);
    counts(3, 2, 0, 0);
    // Unmapping inside a huge page is refused before anything changes.
    EXPECT_EQ(region_unmap(space, uptr(b) + 0x1000, 0x1000), -einval);
    EXPECT_EQ(huge_entry_at(space, uptr(b)) & pte_present, pte_present);
}

TEST_F(huge_pool_test, a_mount_size_limit_refuses_with_no_space_and_its_count_falls_again) {
    ASSERT_EQ(huge_pool_resize(pool, 3), 3u);
    char bad[] = "size=0";
    EXPECT_EQ(ptr_err(fstype_mount_into(&huge_fs_type, 0, "h0", bad)), -einval);
    char opts[] = "size=4M,mode=0700";
    mount_public* m = fstype_mount_into(&huge_fs_type, 0, "h", opts);
    ASSERT_FALSE(is_err(m));
    huge_subpool* spool = huge_fs_info_of(m->sb)->spool;
    ASSERT_NE(spool, nullptr);
    open_file* f = file_in(m, "data");
    EXPECT_EQ(map_file(f, 3 * mb2, map_shared), -enospc);
    long a = map_file(f, 2 * mb2, map_shared);
    ASSERT_GT(a, 0);
    EXPECT_EQ(spool->used_pages, 2);
    counts(3, 3, 2, 0);
    EXPECT_EQ(fault(uptr(a), true), 0u);
    *huge_byte(space, uptr(a) + 5) = 0x5a;
    EXPECT_EQ(region_unmap(space, uptr(a), 2 * mb2), 0);
    // The page stays in the file; truncation gives it and the unused promise back.
    counts(3, 2, 1, 0);
    inode_record* inode = huge_file_inode(f);
    EXPECT_EQ(huge_file_truncate(inode, 0x1000), -einval);
    EXPECT_EQ(huge_file_truncate(inode, 0), 0);
    counts(3, 3, 0, 0);
    EXPECT_EQ(spool->used_pages, 0);
    // Pages taken without a promise outnumber the promises at truncation: nothing is
    // released twice.
    long c = map_file(f, mb2, map_shared | map_no_reserve);
    ASSERT_GT(c, 0);
    counts(3, 3, 0, 0);
    EXPECT_EQ(fault(uptr(c), true), 0u);
    EXPECT_EQ(region_unmap(space, uptr(c), mb2), 0);
    EXPECT_EQ(huge_file_truncate(inode, 0), 0);
    counts(3, 3, 0, 0);
    EXPECT_EQ(spool->used_pages, 0);
    file_put(f);
    files.clear();
    mount_release(m);
}

TEST_F(huge_pool_test, the_owner_keeps_its_page_when_the_pool_is_empty_and_the_child_loses_it) {
    ASSERT_EQ(huge_pool_resize(pool, 1), 1u);
    long a = map_anon_huge(mb2);
    ASSERT_GT(a, 0);
    ASSERT_EQ(fault(uptr(a), true), fault_write_done);
    *huge_byte(space, uptr(a)) = 7;
    address_space_record* child = address_space_duplicate(space);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(huge_entry_at(space, uptr(a)) & pte_write, 0u);
    EXPECT_EQ(*huge_byte(child, uptr(a)), 7);
    // No page for a copy: the child's mapping goes and the owner writes in place.
    EXPECT_EQ(fault(uptr(a), true), fault_write_done);
    EXPECT_EQ(huge_entry_at(space, uptr(a)) & pte_write, pte_write);
    EXPECT_EQ(*huge_byte(space, uptr(a)), 7);
    EXPECT_EQ(huge_entry_at(child, uptr(a)), 0u);
    EXPECT_EQ(fault(uptr(a), false, child), fault_bus_error);
    address_space_put(child);
    counts(1, 0, 0, 0);
}

TEST_F(huge_pool_test, a_copy_on_write_with_two_mappings_never_writes_the_shared_page) {
    ASSERT_EQ(huge_pool_resize(pool, 2), 2u);
    long a = map_anon_huge(mb2);
    ASSERT_GT(a, 0);
    ASSERT_EQ(fault(uptr(a), true), fault_write_done);
    *huge_byte(space, uptr(a)) = 1;
    address_space_record* child = address_space_duplicate(space);
    ASSERT_NE(child, nullptr);
    // The child writes: the page has two mappings (map count 1), so it gets its own copy.
    EXPECT_EQ(fault(uptr(a), true, child), fault_write_done);
    *huge_byte(child, uptr(a)) = 2;
    EXPECT_EQ(*huge_byte(space, uptr(a)), 1);
    // Now the parent's page has one mapping again: written in place.
    EXPECT_EQ(fault(uptr(a), true), fault_write_done);
    EXPECT_EQ(*huge_byte(space, uptr(a)), 1);
    address_space_put(child);
    counts(2, 1, 0, 0);
}

TEST_F(huge_pool_test, one_walk_pins_every_base_page_of_an_entry_for_both_pins) {
    ASSERT_EQ(huge_pool_resize(pool, 1), 1u);
    long a = map_anon_huge(mb2);
    ASSERT_GT(a, 0);
    ASSERT_EQ(fault(uptr(a), true), fault_write_done);
    page_record* head = pfn_to_page(u32(pte_frame(huge_entry_at(space, uptr(a)))));
    u32 before = page_ref_count(head);
    static page_record* pinned[512];
    current_thread()->user_address_limit = user_space_end - 1;
    // PAE has no 1 GB entries: none is handed out, and the walks go to the slow path.
    EXPECT_EQ(huge_pte_alloc_shared(space, uptr(a), huge_span_1g), nullptr);
    for (int fast = 0; fast < 2; fast++) {
        // The lockless walk alone (no slow path to fall back on), then the pin under the lock.
        SCOPED_TRACE(fast ? "fast" : "slow");
        long n = fast ? user_pages_pin_fast_irqsafe(uptr(a), 512, true, pinned)
                      : user_pages_pin(&root_task, space, uptr(a), 512, true, false, pinned, nullptr);
        ASSERT_EQ(n, 512);
        for (u32 i = 0; i < 512; i++) ASSERT_EQ(pinned[i], head + i);
        EXPECT_EQ(page_ref_count(head), before + 512);
        EXPECT_EQ(head[5].map_count, 0);  // a tail's pin
        for (u32 i = 0; i < 512; i++) page_ref_drop(pinned[i]);
        EXPECT_EQ(page_ref_count(head), before);
        EXPECT_EQ(head[5].map_count, -1);
    }
}

TEST_F(huge_pool_test, placement_keeps_huge_alignment) {
    ASSERT_EQ(huge_pool_resize(pool, 1), 1u);
    open_file* f = huge_file_setup("place", 4 * mb2, rf_no_reserve);
    ASSERT_FALSE(is_err(f));
    files.push_back(f);
    space->placement = unmapped_area_bottom_up;
    space->mmap_base = mmap_legacy_base;
    space->free_area_hint = mmap_legacy_base;
    space->cached_hole_size = 0;
    struct row {
        const char* what;
        uptr hint;
        u32 length;
        u32 flags;
        long result;
    } rows[] = {
        {"length not a multiple of 2 MB", 0, mb2 + 0x1000, 0, -einval},
        {"length beyond user space", 0, 0xc0200000u, 0, -enomem},
        {"fixed and aligned", 0x50000000, mb2, map_fixed, 0x50000000},
        {"fixed and unaligned", 0x50001000, mb2, map_fixed, -einval},
        {"a free hint, rounded up", 0x60000001, mb2, 0, 0x60200000},
        {"no hint: bottom-up from the legacy base", 0, mb2, 0, 0x40000000},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(huge_unmapped_area(f, c.hint, c.length, 0, c.flags), c.result);
    }
    // A hint inside a mapping is passed over; top-down searches below the base.
    long m = map_anon(0x40000000, 0x1000, rf_read, map_private | map_anonymous | map_fixed);
    ASSERT_EQ(m, 0x40000000);
    space->free_area_hint = mmap_legacy_base;
    EXPECT_EQ(huge_unmapped_area(f, 0x40000000, mb2, 0, 0), 0x40200000);
    space->placement = unmapped_area_top_down;
    space->mmap_base = 0x80000000;
    space->free_area_hint = space->mmap_base;
    space->cached_hole_size = 0;
    EXPECT_EQ(huge_unmapped_area(f, 0, mb2, 0, 0), 0x7fe00000);
    // A base with no room below falls back to bottom-up.
    space->mmap_base = space->free_area_hint = 0x100000;
    EXPECT_EQ(huge_unmapped_area(f, 0, mb2, 0, 0), 0x40200000);
    EXPECT_EQ(space->free_area_hint, 0x100000u);
}

TEST_F(huge_pool_test, the_tunables_resize_the_pool_and_refuse_junk) {
    EXPECT_EQ(setting_write_text(&huge_total_setting_entry, "2\n"), 0);
    counts(2, 2, 0, 0);
    EXPECT_EQ(pool->max_pages, 2u);
    EXPECT_EQ(setting_read_text(&huge_total_setting_entry), "2\n");
    EXPECT_EQ(setting_write_text(&huge_total_setting_entry, "junk"), -einval);
    counts(2, 2, 0, 0);
    EXPECT_EQ(setting_write_text(&huge_overcommit_setting_entry, "3"), 0);
    EXPECT_EQ(pool->overcommit, 3u);
    EXPECT_EQ(huge_attr_total_store_pool(pool, -1, "1\n", 2), 2);
    counts(1, 1, 0, 0);
    EXPECT_EQ(huge_attr_total_store_pool(pool, -1, "1x", 2), -einval);
    EXPECT_EQ(huge_attr_overcommit_store_pool(pool, "0", 1), 1);
    EXPECT_EQ(pool->overcommit, 0u);
    // The movable switch: a refused write says so, and the flags follow the stored value.
    EXPECT_EQ(setting_write_text(&huge_movable_setting_entry, "1"), 0);
    EXPECT_EQ(huge_alloc_flags, 0x200dau);
    EXPECT_EQ(setting_write_text(&huge_movable_setting_entry, "x"), -einval);
    EXPECT_EQ(huge_alloc_flags, 0x200dau);
    EXPECT_EQ(setting_write_text(&huge_movable_setting_entry, "0"), 0);
    EXPECT_EQ(huge_alloc_flags, 0x200d2u);
}

TEST_F(huge_pool_test, an_empty_top_entry_shares_another_spaces_table_and_unsharing_leaves_it_to_that_space) {
    ASSERT_EQ(huge_pool_resize(pool, 1), 1u);
    mount_public* m = fstype_mount_into(&huge_fs_type, 0, "shared", nullptr);
    ASSERT_FALSE(is_err(m));
    open_file* f = file_in(m, "gig");
    ASSERT_EQ(huge_file_truncate(huge_file_inode(f), s64(huge_span_1g)), 0);
    address_space_record* other = address_space_alloc();
    ASSERT_NE(other, nullptr);
    // Both spaces map the whole second gigabyte of the file; their top entries start empty.
    const uptr at = huge_span_1g;
    for (address_space_record* s : {space, other}) {
        u64* top = &s->top_table[1];
        pages_free_by_address(phys_to_virt(uptr(*top & pte_frame_mask)), 0);
        *top = 0;
        long r = region_map_core(s, f, at, huge_span_1g, rf_read | rf_write, map_shared | map_fixed | map_no_reserve, 0);
        ASSERT_EQ(r, long(at));
    }
    EXPECT_EQ(fault(at + 3 * mb2, true), 0u);
    EXPECT_EQ(fault(at + 3 * mb2, false, other), 0u);
    EXPECT_EQ(space->top_table[1], other->top_table[1]);
    page_record* table = virt_to_page(huge_pte_find(space, at));
    EXPECT_EQ(page_ref_count(table), 2u);
    // The other space unmaps: its top entry goes, the table stays with this space.
    EXPECT_EQ(region_unmap(other, at, huge_span_1g), 0);
    EXPECT_EQ(other->top_table[1], 0u);
    EXPECT_EQ(page_ref_count(table), 1u);
    EXPECT_EQ(huge_entry_at(space, at + 3 * mb2) & pte_present, pte_present);
    address_space_put(other);
    EXPECT_EQ(region_unmap(space, at, huge_span_1g), 0);
    file_put(f);
    files.clear();
    mount_release(m);
}

}  // namespace kern
