// The calls on existing mappings: protection, move and resize, sync, nonlinear remap, advice,
// residency and locking; the layout choice; remote access and the walker.
#include "memory/cache/shrinker.h"
#include "vfs/objects/text_iterator.h"
#include <string>
#include <cstring>

#include "core/process/resource_limit.h"
#include "core/process/resource_limits.h"
#include "core/signals/signal_records.h"
#include "memory/space/commit.h"
#include "memory/space/mlock.h"
#include "memory/space/mprotect.h"
#include "memory/space/remote_access.h"
#include "memory/tests/address_space_fixture.h"
#include "x86/paging/mmap_layout.h"

namespace kern {
namespace {

using mapping_calls_test = address_space_test;
constexpr uptr base = 0x10000000;
constexpr u32 rw = rf_read | rf_write;
constexpr u32 anon_fixed = map_private | map_anonymous | map_fixed;

TEST_F(mapping_calls_test, protection_in_the_middle_splits_in_three_and_restoring_merges) {
    map_anon(base, 3 * user_page, rw, anon_fixed);
    fault(base + user_page, true);
    EXPECT_EQ(protection_core(space, base + user_page, user_page, rf_read), 0);
    EXPECT_EQ(space->region_count, 3);
    EXPECT_FALSE(walk_entry(space, base + user_page) & pte_write);
    EXPECT_TRUE(walk_entry(space, base + user_page) & pte_present);
    EXPECT_EQ(protection_core(space, base + user_page, user_page, rw), 0);
    EXPECT_EQ(space->region_count, 1);
    EXPECT_EQ(region_invariants_check(space), nullptr);
    // Argument errors change nothing.
    EXPECT_EQ(protection_core(space, base + 1, user_page, rf_read), -einval);
    EXPECT_EQ(protection_core(space, base, user_page, prot_grows_down | prot_grows_up), -einval);
    EXPECT_EQ(protection_core(space, base, user_page, 0x10), -einval);
    EXPECT_EQ(protection_core(space, base, 0, rf_read), 0);
    EXPECT_EQ(protection_core(space, base + 0x100000, user_page, rf_read), -enomem);
    EXPECT_EQ(protection_core(space, base, 8 * user_page, rf_read), -enomem);  // a gap after the region
}

TEST_F(mapping_calls_test, making_a_read_only_private_mapping_writable_charges_once) {
    map_anon(base, 4 * user_page, rf_read, anon_fixed);
    s64 before = batched_counter_sum(&committed_pages_counter);
    EXPECT_FALSE(region_find(space, base)->flags & rf_accounted);
    EXPECT_EQ(protection_core(space, base, 4 * user_page, rw), 0);
    EXPECT_TRUE(region_find(space, base)->flags & rf_accounted);
    EXPECT_EQ(batched_counter_sum(&committed_pages_counter) - before, 4);
    EXPECT_EQ(protection_core(space, base, 4 * user_page, rf_read), 0);
    EXPECT_EQ(protection_core(space, base, 4 * user_page, rw), 0);
    EXPECT_EQ(batched_counter_sum(&committed_pages_counter) - before, 4);
}

TEST_F(mapping_calls_test, protection_never_write_enables_the_zero_page) {
    // A private region with a zero-page entry that then goes through a shared change (shared
    // anonymous maps are files now, so the flags are set by hand).
    map_anon(base, user_page, rf_read, map_private | map_anonymous | map_fixed);
    region_record* r = region_find(space, base);
    fault(base, false);
    r->flags |= rf_shared | rf_may_share;
    EXPECT_EQ(protection_core(space, base, user_page, rw), 0);
    u64 e = walk_entry(space, base);
    EXPECT_EQ(pte_frame(e), zero_page_frame);
    EXPECT_FALSE(e & pte_write);
}

TEST_F(mapping_calls_test, move_and_resize_grow_in_place_move_or_refuse) {
    map_anon(base, 2 * user_page, rw, anon_fixed);
    fault(base, true);
    *walk_byte(space, base) = 9;
    // In place while the space above is free.
    EXPECT_EQ(move_resize_core(space, base, 2 * user_page, 3 * user_page, 0, 0), long(base));
    EXPECT_EQ(region_find(space, base)->end, base + 3 * user_page);
    // Blocked above: -12 without may-move, a move with it; the page travels along.
    map_anon(base + 3 * user_page, user_page, rf_read, anon_fixed);
    EXPECT_EQ(move_resize_core(space, base, 3 * user_page, 4 * user_page, 0, 0), -enomem);
    long moved = move_resize_core(space, base, 3 * user_page, 4 * user_page, move_may_move, 0);
    ASSERT_GT(uptr(moved), base);
    ASSERT_LE(uptr(moved), 0xfffff000u);
    EXPECT_EQ(*walk_byte(space, uptr(moved)), 9);
    EXPECT_EQ(walk_entry(space, base), 0u);
    EXPECT_EQ(region_find(space, base)->start, base + 3 * user_page);
    // Shrinking keeps the address.
    EXPECT_EQ(move_resize_core(space, uptr(moved), 4 * user_page, user_page, 0, 0), moved);
    // A fixed move to an overlapping range, and flags out of range.
    EXPECT_EQ(move_resize_core(space, uptr(moved), user_page, user_page, move_may_move | move_fixed, uptr(moved)), -einval);
    EXPECT_EQ(move_resize_core(space, uptr(moved), user_page, user_page, 4, 0), -einval);
    EXPECT_EQ(move_resize_core(space, uptr(moved), user_page, 0, 0, 0), -einval);
    EXPECT_EQ(region_invariants_check(space), nullptr);
}

TEST_F(mapping_calls_test, sync_and_nonlinear_argument_rules) {
    map_anon(base, user_page, rw, anon_fixed);
    map_anon(base + 2 * user_page, user_page, rw, anon_fixed);
    EXPECT_EQ(region_sync_core(space, base, user_page, sync_async | sync_sync), -einval);
    EXPECT_EQ(region_sync_core(space, base, user_page, 8), -einval);
    EXPECT_EQ(region_sync_core(space, base, 3 * user_page, sync_sync), -enomem);  // the hole
    EXPECT_EQ(region_sync_core(space, base, user_page, sync_sync), 0);
    EXPECT_EQ(nonlinear_remap_core(space, base, user_page, 1, 0, 0), -einval);
    EXPECT_EQ(nonlinear_remap_core(space, base, user_page, 0, 0, 0), -einval);  // not a shared file region
}

TEST_F(mapping_calls_test, advice_residency_and_locking) {
    map_anon(base, 4 * user_page, rw, anon_fixed);
    EXPECT_EQ(advice_core(space, base, user_page, 5), -einval);
    EXPECT_EQ(advice_core(space, base, user_page, 18), -einval);
    fault(base + user_page, true);
    u8 v[4];
    ASSERT_EQ(residency_core(space, base, 4 * user_page, v), 0);
    EXPECT_EQ(v[0] | v[2] | v[3], 0);
    EXPECT_EQ(v[1], 1);
    // Don't-need drops the page; the next read sees the zero page.
    EXPECT_EQ(advice_core(space, base, 4 * user_page, 4), 0);
    EXPECT_EQ(walk_entry(space, base + user_page), 0u);
    EXPECT_EQ(residency_core(space, base, 8 * user_page, v), -enomem);
    // Lock-all with future only locks what comes later.
    EXPECT_EQ(lock_all_core(space, lock_all_future), 0);
    EXPECT_FALSE(region_find(space, base)->flags & rf_locked);
    map_anon(base + 0x100000, user_page, rw, anon_fixed);
    EXPECT_TRUE(region_find(space, base + 0x100000)->flags & rf_locked);
    EXPECT_EQ(advice_core(space, base + 0x100000, user_page, 4), -einval);
    EXPECT_EQ(lock_all_core(space, 0), -einval);
    EXPECT_EQ(lock_all_core(space, 4), -einval);
    EXPECT_EQ(unlock_all_core(space), 0);
    EXPECT_FALSE(region_find(space, base + 0x100000)->flags & rf_locked);
    EXPECT_EQ(space->locked_pages, 0u);
}

// Unlocking everything merges a locked middle back with both neighbours: the walk goes on from
// the merged region, never from the neighbour the merge freed. Three file regions too, whose
// freed neighbour would be taken out of the file's index a second time.
TEST_F(mapping_calls_test, unlock_all_merges_a_locked_middle_with_both_neighbours) {
    map_anon(base, 3 * user_page, rw, anon_fixed);
    map_anon(base + 4 * user_page, 3 * user_page, rw, anon_fixed);
    ASSERT_EQ(region_range_lock_flags(space, base + user_page, user_page, true), 0);
    ASSERT_EQ(region_range_lock_flags(space, base + 5 * user_page, user_page, true), 0);
    EXPECT_EQ(space->region_count, 6);
    EXPECT_EQ(unlock_all_core(space), 0);
    EXPECT_EQ(space->region_count, 2);
    EXPECT_EQ(region_invariants_check(space), nullptr);
    EXPECT_EQ(space->locked_pages, 0u);
    EXPECT_EQ(region_find(space, base)->end, base + 3 * user_page);
    EXPECT_EQ(region_find(space, base + 4 * user_page)->end, base + 7 * user_page);
}

// An ordinary task under a locked-memory limit of four pages: what the limit forbids is -11,
// whether the request asked for locking or every future mapping is locked, and leaves nothing.
TEST_F(mapping_calls_test, the_locked_memory_limit_refuses_locked_mappings_with_try_again) {
    credentials plain = initial_credentials;
    plain.cap_effective = plain.cap_permitted = capability_set{};
    root_task.real_credentials = root_task.active_credentials = &plain;
    process_signal_record process{};
    resource_limits_default(process.limits);
    process.limits[limit_memlock].current = 4 * user_page;
    root_task.signal_record = &process;
    root_task.own_address_space = space;
    struct {
        const char* what;
        bool lock_future;
        u32 flags, pages;
        long want;
    } cases[] = {
        {"locked, within the limit", false, anon_fixed | map_locked, 4, long(base)},
        {"locked, past the limit", false, anon_fixed | map_locked, 5, -eagain},
        {"plain mapping past the limit", false, anon_fixed, 64, long(base)},
        {"every future mapping locked, past the limit", true, anon_fixed, 5, -eagain},
        {"every future mapping locked, within it", true, anon_fixed, 3, long(base)},
        {"every future mapping locked, a shared one past it", true, map_shared | map_anonymous | map_fixed, 8,
         -eagain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.lock_future) {
            ASSERT_EQ(lock_all_core(space, lock_all_future), 0);
        }
        EXPECT_EQ(region_map_core(space, nullptr, base, c.pages * user_page, rw, c.flags, 0), c.want);
        if (c.want < 0) {
            EXPECT_EQ(space->region_count, 0);
            EXPECT_EQ(space->locked_pages, 0u);
        }
        EXPECT_EQ(unlock_all_core(space), 0);
        EXPECT_EQ(region_unmap(space, base, 0x100000), 0);
        EXPECT_EQ(space->locked_pages, 0u);
    }
    // Two locked mappings within the limit each, past it together.
    EXPECT_EQ(region_map_core(space, nullptr, base, 3 * user_page, rw, anon_fixed | map_locked, 0), long(base));
    EXPECT_EQ(region_map_core(space, nullptr, base + 0x10000, 2 * user_page, rw, anon_fixed | map_locked, 0),
              -eagain);
    EXPECT_EQ(space->locked_pages, 3u);
    EXPECT_EQ(region_unmap(space, base, 0x100000), 0);
    root_task.signal_record = nullptr;
    root_task.own_address_space = nullptr;
    root_task.real_credentials = root_task.active_credentials = &initial_credentials;
}

// A shared anonymous mapping mounts the internal in-memory instance, whose superblock joins
// the shrinker registry; the next test's reclaim must not find it there once its allocator
// was reset.
TEST_F(mapping_calls_test, shared_anonymous_mapping_then_teardown) {
    EXPECT_NE(map_anon(0, 4 * user_page, rf_read | rf_write, map_shared | map_anonymous), 0u);
}

TEST_F(mapping_calls_test, the_registry_after_a_shared_anonymous_mapping_of_an_earlier_test) {
    static char listing[1024];
    text_iterator it{};
    it.buffer = listing;
    it.size = sizeof listing;
    EXPECT_EQ(shrink_callbacks_show(&it, nullptr), 0);
    EXPECT_EQ(std::string(listing, it.count), "") << "callbacks left by an earlier test";
}

TEST_F(mapping_calls_test, layout_choice) {
    struct {
        u32 personality, flags, stack, random;
        uptr base;
    } cases[] = {
        {0, 0, 0xffffffffu, 0, mmap_legacy_base},                             // unlimited stack
        {personality_legacy_layout, 0, 8u << 20, 0, mmap_legacy_base},        // asked for
        {0, 0, 8u << 20, 0, user_space_end - stack_gap_min},                  // raised to the minimum
        {0, task_flag_randomise, 8u << 20, 0x37, user_space_end - stack_gap_min - stack_random_max - 0x37000},
        {0, 0, 0xb0000000u, 0, user_space_end - stack_gap_max},               // cut to the maximum
    };
    for (auto& c : cases) {
        mmap_layout_select_for(space, c.personality, c.flags, c.stack, c.random);
        EXPECT_EQ(space->mmap_base, page_round_up(c.base));
        EXPECT_EQ(space->placement == unmapped_area_top_down, c.base != mmap_legacy_base);
    }
}

TEST_F(mapping_calls_test, remote_access_reads_and_writes_pages_and_stops_at_a_hole) {
    map_anon(base, 2 * user_page, rw, anon_fixed);
    char buf[64];
    memset(buf, 'q', sizeof buf);
    EXPECT_EQ(remote_memory_access_space(space, base + user_page - 32, buf, 64, true), 64);
    EXPECT_EQ(*walk_byte(space, base + user_page - 1), 'q');
    EXPECT_EQ(*walk_byte(space, base + user_page), 'q');
    char back[64] = {};
    EXPECT_EQ(remote_memory_access_space(space, base + 2 * user_page - 16, back, 64, false), 16);
    // The copy core: zero-length remote segments are skipped.
    static char local[40];  // below the user limit, as a user buffer must be
    io_segment l[1] = {{u32(uptr(local)), 40}};
    io_segment r[2] = {{u32(base), 0}, {u32(base + user_page - 20), 40}};
    EXPECT_EQ(cross_process_copy(space, l, 1, r, 2, false), 40);
    for (char c : local) EXPECT_EQ(c, 'q');  // across the page boundary
    EXPECT_EQ(cross_process_read_syscall(999, 0, 0, 0, 0, 1), -einval);
    EXPECT_EQ(cross_process_read_syscall(999, 0, 0, 0, 0, 0), -esrch);
}

TEST_F(mapping_calls_test, walker_reports_one_hole_per_gigabyte_of_an_empty_space) {
    address_space_record* empty = address_space_alloc();
    struct counter : pagetable_walk_record {
        int holes = 0;
    } w{};
    w.space = empty;
    w.hole = [](uptr, uptr, pagetable_walk_record* p) {
        static_cast<counter*>(p)->holes++;
        return 0;
    };
    w.last_entry = [](u64*, uptr, uptr, pagetable_walk_record*) { return 1; };
    // The middle tables exist from the start: one hole per empty 2 MB span.
    EXPECT_EQ(pagetable_range_walk(0, span_1g, &w), 0);
    EXPECT_EQ(w.holes, 512);
    EXPECT_EQ(pagetable_range_walk(5, 5, &w), 0);
    w.space = nullptr;
    EXPECT_EQ(pagetable_range_walk(0, 1, &w), -einval);
    address_space_put(empty);
}

}  // namespace
}  // namespace kern
