// Faults and tables read back through the software walker: the zero page, fresh private
// pages, copy-on-write after a fork copy, reuse, private writes of file pages, the guard page,
// file faults at and past the end, pinning, no-execute and 36-bit frames, batches and freeing.
#include <cstring>

#include "core/process/task_record.h"
#include "core/log/taint.h"
#include "memory/space/commit.h"
#include "memory/pages/memory_stats.h"
#include "memory/pages/page_alloc.h"
#include "memory/cache/file_index.h"
#include "memory/cache/page_cache.h"
#include "memory/space/rmap.h"
#include "memory/tests/address_space_fixture.h"
#include "sched/core/run_queue.h"
#include "vfs/writeback/backing_device.h"
#include "x86/paging/fixmap.h"

namespace kern {
namespace {

using fault_test = address_space_test;
constexpr uptr base = 0x10000000;
constexpr u32 rw = rf_read | rf_write;

// A file region's fault operation over a few pages of a file mapping; index 3 is past the end.
file_mapping_record test_mapping;
page_record* file_pages[3];
u32 test_file_fault(region_record*, fault_request* req) {
    if (req->page_offset >= 3) return fault_bus_error;
    page_record* p = file_pages[req->page_offset];
    page_ref_get(p);
    req->page = p;
    return 0;
}
const region_operation_table test_file_ops = {.fault = test_file_fault};

region_record* file_region(address_space_record* s, uptr at, u32 pages, u32 flags) {
    region_record* r = region_record_alloc();
    r->start = at;
    r->end = at + pages * user_page;
    r->flags = flags | rf_may_read | rf_may_write;
    r->protection = region_page_protection(r->flags);
    r->ops = &test_file_ops;
    r->page_offset = 0;
    EXPECT_EQ(region_insert(s, r), 0);
    r->page_offset = 0;  // a region with operations keeps its file offset
    return r;
}

void file_pages_make() {
    file_mapping_init(&test_mapping, nullptr, alloc_kernel, nullptr);
    for (u32 i = 0; i < 3; i++) {
        file_pages[i] = pages_alloc(alloc_kernel, 0);
        file_pages[i]->owner = &test_mapping;
        file_pages[i]->index = i;
        memset(page_address(file_pages[i]), 'a' + int(i), page_size);
    }
}

TEST_F(fault_test, anonymous_faults_zero_page_then_private_page) {
    map_anon(base, 4 * user_page, rw);
    EXPECT_EQ(fault(base, false), 0u);
    u64 e = walk_entry(space, base);
    EXPECT_EQ(pte_frame(e), zero_page_frame);
    EXPECT_FALSE(e & pte_write);       // never writable, though the region is
    EXPECT_TRUE(e & pte_special);
    EXPECT_TRUE(e & pte_nx);           // data is never executable
    // The write replaces the zero page with a private zeroed page.
    EXPECT_EQ(fault(base, true), fault_write_done);
    e = walk_entry(space, base);
    EXPECT_NE(pte_frame(e), zero_page_frame);
    EXPECT_EQ(e & (pte_write | pte_dirty | pte_user | pte_present), pte_write | pte_dirty | pte_user | pte_present);
    EXPECT_EQ(*walk_byte(space, base + 5), 0);
    EXPECT_EQ(space->resident[resident_anon], 1);
    // A write to an untouched page maps it writable at once.
    EXPECT_EQ(fault(base + user_page, true), 0u);
    EXPECT_TRUE(walk_entry(space, base + user_page) & pte_write);
    // An executable region's entries have no no-execute bit.
    map_anon(base + 0x100000, user_page, rf_read | rf_exec);
    fault(base + 0x100000, false);
    EXPECT_FALSE(walk_entry(space, base + 0x100000) & pte_nx);
}

TEST_F(fault_test, fork_copy_shares_read_only_and_both_sides_copy_until_one_mapping_is_left) {
    map_anon(base, 2 * user_page, rw);
    fault(base, true);
    *walk_byte(space, base) = 42;
    address_space_record* child = address_space_duplicate(space);
    ASSERT_NE(child, nullptr);
    u64 pe = walk_entry(space, base), ce = walk_entry(child, base);
    EXPECT_EQ(pte_frame(pe), pte_frame(ce));
    EXPECT_FALSE(pe & pte_write);
    EXPECT_FALSE(ce & pte_write);
    page_record* shared = pfn_to_page(u32(pte_frame(pe)));
    EXPECT_EQ(shared->map_count, 1);  // two mappings
    // The child writes: it gets a copy; the parent's page now has one mapping and is reused.
    EXPECT_EQ(fault(base, true, child), fault_write_done);
    EXPECT_NE(pte_frame(walk_entry(child, base)), pte_frame(pe));
    EXPECT_EQ(*walk_byte(child, base), 42);
    *walk_byte(child, base) = 7;
    EXPECT_EQ(shared->map_count, 0);
    EXPECT_EQ(fault(base, true), fault_write_done);
    EXPECT_EQ(pte_frame(walk_entry(space, base)), pte_frame(pe));  // reused in place
    EXPECT_TRUE(walk_entry(space, base) & pte_write);
    EXPECT_EQ(*walk_byte(space, base), 42);
    address_space_put(child);
}

TEST_F(fault_test, shared_region_keeps_write_access_across_the_fork_copy) {
    file_pages_make();
    file_region(space, base, 3, rw | rf_shared);
    fault(base, true);
    EXPECT_TRUE(walk_entry(space, base) & pte_write);
    address_space_record* child = address_space_duplicate(space);
    ASSERT_NE(child, nullptr);
    // A region without anonymous pages copies no entries: the child faults them in again.
    EXPECT_EQ(walk_entry(child, base), 0u);
    EXPECT_TRUE(walk_entry(space, base) & pte_write);
    address_space_put(child);
}

TEST_F(fault_test, file_faults_private_write_spares_the_cached_page_and_past_the_end_is_a_bus_error) {
    file_pages_make();
    file_region(space, base, 4, rw);
    EXPECT_EQ(fault(base + 2 * user_page, false), 0u);
    EXPECT_EQ(pte_frame(walk_entry(space, base + 2 * user_page)), page_to_pfn(file_pages[2]));
    EXPECT_FALSE(walk_entry(space, base + 2 * user_page) & pte_write);
    EXPECT_EQ(fault(base + 3 * user_page, false), fault_bus_error);
    EXPECT_EQ(walk_entry(space, base + 3 * user_page), 0u);
    // A private write maps a copy; the file's page keeps its bytes.
    fault(base, true);
    u64 e = walk_entry(space, base);
    EXPECT_NE(pte_frame(e), page_to_pfn(file_pages[0]));
    EXPECT_EQ(*walk_byte(space, base), 'a');
    *walk_byte(space, base) = 'z';
    EXPECT_EQ(*static_cast<u8*>(page_address(file_pages[0])), 'a');
    // The same after a read fault first: the write copies the mapped file page.
    EXPECT_EQ(fault(base + 2 * user_page, true), fault_write_done);
    EXPECT_NE(pte_frame(walk_entry(space, base + 2 * user_page)), page_to_pfn(file_pages[2]));
    EXPECT_EQ(file_pages[2]->map_count, -1);
}

TEST_F(fault_test, guard_page_of_a_stack_above_another_region_is_a_bus_error_else_it_grows) {
    map_anon(base, user_page, rw);
    map_anon(base + user_page, 2 * user_page, rw, map_private | map_anonymous | map_fixed | map_grows_down);
    EXPECT_EQ(fault(base + user_page, true), fault_bus_error);
    map_anon(base + 0x100000, 2 * user_page, rw, map_private | map_anonymous | map_fixed | map_grows_down);
    EXPECT_EQ(fault(base + 0x100000, true), 0u);
    region_record* r = region_find(space, base + 0x100000);
    EXPECT_EQ(r->start, base + 0x100000 - user_page);  // grew by the guard page below
    // An address below a stack grows it down to there.
    EXPECT_NE(region_find_or_grow(space, base + 0xf0000), nullptr);
    EXPECT_EQ(region_find(space, base + 0xf0000)->start, base + 0xf0000);
    EXPECT_EQ(region_invariants_check(space), nullptr);
}

TEST_F(fault_test, pinning_counts_what_it_got_and_keeps_writes_off_cached_pages) {
    map_anon(base, 3 * user_page, rw);
    page_record* pages[10] = {};
    EXPECT_EQ(user_pages_pin(nullptr, space, base, 10, true, false, pages, nullptr), 3);
    for (int i = 0; i < 3; i++) page_ref_drop(pages[i]);
    EXPECT_EQ(user_pages_pin(nullptr, space, base + 0x100000, 1, false, false, pages, nullptr), -efault);
    // A kill before the first page stops with the restart code.
    static task_record killed;
    killed.pending.signals.bits = u64(1) << 8;
    EXPECT_EQ(user_pages_pin(&killed, space, base, 2, false, false, pages, nullptr), -512);
    // A forced write into a private read-only file region gets a private copy, never the
    // cached page; without force it is refused.
    file_pages_make();
    file_region(space, base + 0x200000, 3, rf_read);
    EXPECT_EQ(user_pages_pin(nullptr, space, base + 0x200000, 1, true, false, pages, nullptr), -efault);
    fault(base + 0x200000, false);
    ASSERT_EQ(user_pages_pin(nullptr, space, base + 0x200000, 1, true, true, pages, nullptr), 1);
    EXPECT_NE(pages[0], file_pages[0]);
    EXPECT_EQ(uptr(pages[0]->owner) & 3, 1u);
    EXPECT_FALSE(walk_entry(space, base + 0x200000) & pte_write);
    page_ref_drop(pages[0]);
}

// A pin for writing dirties a file page through its mapping, as a write fault does: counted,
// so that write-out taking the page clean again leaves the dirty count where it was (a bare
// dirty bit took the count below zero).
TEST_F(fault_test, a_pin_for_writing_counts_the_file_page_it_dirties) {
    file_mapping_init(&test_mapping, nullptr, alloc_kernel, nullptr);
    test_mapping.backing_device = &default_backing_device;
    for (u32 i = 0; i < 3; i++) {
        file_pages[i] = pages_alloc(alloc_kernel, 0);
        ASSERT_EQ(page_cache_insert(file_pages[i], &test_mapping, i, alloc_kernel), 0);
        page_ref_drop(file_pages[i]);
    }
    file_region(space, base, 3, rw | rf_shared);
    fault(base, false);  // mapped, the entry clean
    long dirty0 = global_stat_read(stat_file_dirty);
    page_record* pages[1] = {};
    ASSERT_EQ(user_pages_pin(nullptr, space, base, 1, true, false, pages, nullptr), 1);
    EXPECT_EQ(pages[0], file_pages[0]);
    EXPECT_TRUE(page_flag_test(pages[0], pg_dirty));
    EXPECT_EQ(global_stat_read(stat_file_dirty), dirty0 + 1);
    page_lock(pages[0]);
    EXPECT_TRUE(page_dirty_clear_before_io(pages[0]));
    page_unlock_and_wake(pages[0]);
    EXPECT_EQ(global_stat_read(stat_file_dirty), dirty0);
    page_ref_drop(pages[0]);
}

// The fast pin takes what the tables already map, as the request needs it, and leaves the
// rest (not yet faulted in, or refused) to the ordinary pin.
TEST_F(fault_test, the_fast_pin_takes_mapped_pages_and_leaves_the_rest_to_the_ordinary_pin) {
    root_task.own_address_space = space;
    u32 saved = current_thread()->user_address_limit;
    current_thread()->user_address_limit = 0xbfffffff;
    map_anon(base, 4 * user_page, rw);
    fault(base, true);
    fault(base + user_page, true);
    page_record* first = pfn_to_page(u32((walk_entry(space, base) & pte_frame_mask) >> page_shift));
    u32 refs = page_ref_count(first);
    page_record* pages[4] = {};
    ASSERT_EQ(user_pages_pin_fast(base, 4, true, pages), 4);
    EXPECT_EQ(pages[0], first);
    EXPECT_EQ(page_ref_count(first), refs + 1);
    EXPECT_TRUE(walk_entry(space, base + 3 * user_page) & pte_present);  // faulted in by the rest
    for (page_record* p : pages) page_ref_drop(p);
    EXPECT_EQ(page_ref_count(first), refs);
    // A read-only page, present: read pins take it, write pins are refused.
    map_anon(base + 0x100000, user_page, rf_read);
    fault(base + 0x100000, false);
    EXPECT_EQ(user_pages_pin_fast(base + 0x100000, 1, true, pages), -efault);
    ASSERT_EQ(user_pages_pin_fast(base + 0x100000, 1, false, pages), 1);
    page_ref_drop(pages[0]);
    EXPECT_EQ(user_pages_pin_fast(0xfffff000, 2, false, pages), -efault);
    EXPECT_EQ(user_pages_pin_fast(base + 0x300000, 1, false, pages), -efault);  // nothing mapped
    current_thread()->user_address_limit = saved;
    root_task.own_address_space = nullptr;
}

TEST_F(fault_test, entries_hold_36_bit_frames_and_removal_clears_both_words) {
    u64 e = pte_make(0xabcdef, 0x25) | pte_nx;
    u64 slot = 0;
    pte_store(&slot, e);
    EXPECT_EQ(pte_read(&slot), e);
    EXPECT_EQ(pte_frame(slot), 0xabcdefu);
    EXPECT_EQ(pte_take(&slot), e);
    EXPECT_EQ(slot, 0u);  // the high word too: a kept no-execute bit would read as swap
}

// Every offset maps the same page: enough entries to fill the batch without that many pages.
u32 same_page_fault(region_record*, fault_request* req) {
    page_ref_get(file_pages[0]);
    req->page = file_pages[0];
    return 0;
}
const region_operation_table same_page_ops = {.fault = same_page_fault};

TEST_F(fault_test, large_removal_flushes_in_between_and_drops_every_reference) {
    file_pages_make();
    constexpr u32 pages = 8 + 9 * 1021 + 50;
    region_record* r = file_region(space, base, pages, rf_read | rf_shared);
    r->ops = &same_page_ops;
    cpu_online_word = 3;  // more than one CPU: pages go through the batch
    for (u32 i = 0; i < pages; i++) ASSERT_EQ(fault(base + i * user_page, false), 0u);
    EXPECT_EQ(page_ref_count(file_pages[0]), 1u + pages);
    EXPECT_EQ(file_pages[0]->map_count, s32(pages) - 1);
    u32 flushes = unmap_batch_flushes;
    EXPECT_EQ(region_unmap(space, base, pages * user_page), 0);
    cpu_online_word = 1;
    EXPECT_GE(unmap_batch_flushes - flushes, 2u);  // the batch ran full and flushed in between
    EXPECT_EQ(page_ref_count(file_pages[0]), 1u);
    EXPECT_EQ(file_pages[0]->map_count, -1);
    EXPECT_EQ(space->resident[resident_file], 0);
    EXPECT_EQ(space->table_pages, 0);
    EXPECT_EQ(walk_entry(space, base + (pages - 1) * user_page), 0u);
}

TEST_F(fault_test, freeing_tables_keeps_a_table_a_neighbour_shares) {
    map_anon(base, user_page, rw);
    map_anon(base + 2 * user_page, user_page, rw);
    fault(base, true);
    fault(base + 2 * user_page, true);
    EXPECT_EQ(space->table_pages, 1);
    EXPECT_EQ(region_unmap(space, base, user_page), 0);
    EXPECT_EQ(space->table_pages, 1);
    EXPECT_NE(walk_entry(space, base + 2 * user_page), 0u);
    EXPECT_EQ(*walk_byte(space, base + 2 * user_page), 0);
    EXPECT_EQ(region_unmap(space, base + 2 * user_page, user_page), 0);
    EXPECT_EQ(space->table_pages, 0);
}

// The heuristic counts cached file pages as available (reclaim gives them back) but not the
// in-memory file system's pages: a machine full of cache still forks.
TEST_F(fault_test, heuristic_commit_counts_the_page_cache_but_not_shared_pages) {
    u32 saved_mode = overcommit_mode;
    overcommit_mode = overcommit_heuristic;
    zone_record* z = &memory_node.zones[zone_normal];
    constexpr long many = 1 << 22;
    u32 beyond_free = u32(global_stat_read(stat_free_pages) + global_stat_read(stat_slab_reclaimable) +
                          global_stat_read(stat_file_pages) + 1000);
    EXPECT_EQ(commit_charge_check(nullptr, beyond_free, true), -enomem);
    zone_counter_add(z, stat_file_pages, many);
    EXPECT_EQ(commit_charge_check(nullptr, beyond_free, true), 0);
    commit_uncharge(beyond_free);
    zone_counter_add(z, stat_shmem, many);
    EXPECT_EQ(commit_charge_check(nullptr, beyond_free, true), -enomem);
    zone_counter_add(z, stat_shmem, -many);
    zone_counter_add(z, stat_file_pages, -many);
    overcommit_mode = saved_mode;
}

TEST_F(fault_test, commit_modes_strict_with_ratios_and_always) {
    u32 saved_mode = overcommit_mode, saved_ratio = overcommit_ratio_percent;
    s64 before = batched_counter_read(&committed_pages_counter);
    overcommit_mode = overcommit_always;
    EXPECT_EQ(commit_charge_check(nullptr, 1u << 30, false), 0);
    commit_uncharge(1u << 30);
    overcommit_mode = overcommit_never;
    overcommit_ratio_percent = 0;
    EXPECT_EQ(commit_charge_check(nullptr, 1, true), -enomem);
    overcommit_ratio_percent = 100;
    EXPECT_EQ(commit_charge_check(nullptr, 16, true), 0);
    commit_uncharge(16);
    // Beyond all of memory is refused, and the counter is left as it was.
    EXPECT_EQ(commit_charge_check(nullptr, 1u << 30, false), -enomem);
    EXPECT_EQ(region_map_core(space, nullptr, base, 1u << 29, rw, map_private | map_anonymous, 0), -enomem);
    EXPECT_EQ(space->region_count, 0);
    overcommit_mode = saved_mode;
    overcommit_ratio_percent = saved_ratio;
    EXPECT_LE(std::llabs(batched_counter_read(&committed_pages_counter) - before), 4 * batched_counter_batch);
}

TEST_F(fault_test, temporary_maps_nest_in_consecutive_slots_and_clear_on_release) {
    // Frames are mapped by slot; the host only checks the slots' entries.
    void* a = temp_map_frame(0x123456);
    void* b = temp_map_frame(0x123457);
    EXPECT_EQ(uptr(a), fixmap_slot_address(temp_map_first_slot));
    EXPECT_EQ(uptr(b), uptr(a) - 4096);
    EXPECT_EQ(pte_frame(fixmap_slot_read(temp_map_first_slot + 1)), 0x123457u);
    temp_map_atomic_release(b);
    temp_map_atomic_release(a);
    EXPECT_EQ(fixmap_slot_read(temp_map_first_slot), 0u);
    EXPECT_EQ(fixmap_slot_read(temp_map_first_slot + 1), 0u);
    EXPECT_EQ(this_cpu(temp_map_depth), 0u);
    // A low page needs no slot.
    page_record* p = pages_alloc(alloc_kernel, 0);
    void* c = temp_map_atomic(p);
    EXPECT_EQ(c, page_address(p));
    temp_map_atomic_release(c);
    EXPECT_EQ(this_cpu(temp_map_depth), 0u);
    page_ref_drop(p);
}

TEST_F(fault_test, temporary_map_twenty_first_level_stops) {
    for (u32 i = 0; i < temp_map_per_cpu; i++) temp_map_frame(0x1000 + i);
    EXPECT_DEATH(temp_map_frame(0x2000), "invariant");
    for (u32 i = temp_map_per_cpu; i > 0; i--)
        temp_map_atomic_release(reinterpret_cast<void*>(fixmap_slot_address(temp_map_first_slot + i - 1)));
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

TEST_F(fault_test, truncation_past_the_index_range_clears_every_mapping_from_its_start_on) {
    file_pages_make();
    file_region(space, base, 3, rf_read | rf_shared);
    for (u32 i = 0; i < 3; i++) fault(base + i * user_page, false);
    // A private copy of page 2 elsewhere stays unless private copies go too.
    file_region(space, base + 0x100000, 3, rf_read | rf_write);
    fault(base + 0x100000 + 2 * user_page, true);
    region_record* shared = region_find(space, base);
    region_record* priv = region_find(space, base + 0x100000);
    // Without a file the regions are not in the mapping's index: put them there for the test.
    mapping_index_insert(shared, &test_mapping.region_index);
    mapping_index_insert(priv, &test_mapping.region_index);
    file_mappings_unmap_range(&test_mapping, 1 * 4096, 0xffffffffffffull, false);
    EXPECT_NE(walk_entry(space, base), 0u);
    EXPECT_EQ(walk_entry(space, base + user_page), 0u);
    EXPECT_EQ(walk_entry(space, base + 2 * user_page), 0u);
    EXPECT_NE(walk_entry(space, base + 0x100000 + 2 * user_page), 0u);  // the private copy
    file_mappings_unmap_range(&test_mapping, 0, 0xffffffffffffull, true);
    EXPECT_EQ(walk_entry(space, base), 0u);
    EXPECT_EQ(walk_entry(space, base + 0x100000 + 2 * user_page), 0u);
    mapping_index_remove(shared, &test_mapping.region_index);
    mapping_index_remove(priv, &test_mapping.region_index);
    for (page_record* p : file_pages) EXPECT_EQ(p->map_count, -1);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

TEST_F(fault_test, a_corrupt_middle_entry_is_reported_cleared_and_replaced) {
    map_anon(base, user_page, rw);
    fault(base, true);
    u64* top = top_entry_of(space, base);
    u64* mid = middle_entry_of(*top, base);
    page_record* table = virt_to_page(table_of(*mid));
    *mid = 0x1234000 | 0x1ff;  // not a table entry
    EXPECT_EQ(fault(base, true), 0u);
    EXPECT_NE(walk_entry(space, base), 0u);
    EXPECT_NE(taint_flag_test(taint_bad_page), 0u);
    // The table the bad entry replaced is lost to this space; count it back for the teardown.
    page_zone_counter_dec(table, zone_stat_page_tables);
    space->table_pages--;
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

TEST_F(fault_test, kernel_large_pages_need_aligned_addresses_and_frames) {
    u64 before = kernel_pmd_read(0xd0000000u);
    kernel_pmd_set_frame(0xd0001000u, 512, 0x163);
    kernel_pmd_set_frame(0xd0000000u, 513, 0x163);
    EXPECT_EQ(kernel_pmd_read(0xd0000000u), before);
    kernel_pmd_set_frame(0xd0000000u, 1024, 0x1e3);
    EXPECT_EQ(kernel_pmd_read(0xd0000000u), (u64(1024) << 12) | 0x1e3);
    kernel_pmd_set_frame(0xd0000000u, 0, 0);
    EXPECT_TRUE(linear_addr_valid(0xc0000000u + fake_first_pfn * 4096));
    EXPECT_FALSE(linear_addr_valid(0xbffff000u));
    EXPECT_FALSE(linear_addr_valid(fixmap_slot_address(temp_map_first_slot)));
}

}  // namespace
}  // namespace kern
