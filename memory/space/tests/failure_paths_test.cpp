// Paths that give up half-way: a fork copy that runs out of tables or anonymous records, and a
// stack growth refused by the region below. Each must leave the parent's TLB honest and the
// commit charge as it was.
#include <vector>

#include "memory/objects/slab.h"
#include "memory/space/commit.h"
#include "memory/space/rmap.h"
#include "memory/tests/address_space_fixture.h"
#include "sched/core/run_queue.h"

namespace kern {
namespace {

using failure_paths_test = address_space_test;
constexpr uptr base = 0x10000000;
constexpr u32 rw = rf_read | rf_write;

u32 cr3_writes = 0;
void count_cr3(int n, u32) { cr3_writes += n == 3; }

s64 committed() { return batched_counter_sum(&committed_pages_counter); }

TEST_F(failure_paths_test, a_fork_copy_out_of_tables_still_flushes_the_parent) {
    address_space_load(space);  // CPU 0 runs the parent: its flush is a CR3 reload
    map_anon(base, 2 * span_2m, rw);
    ASSERT_EQ(fault(base, true) & fault_error_set, 0u);
    ASSERT_EQ(fault(base + span_2m, true) & fault_error_set, 0u);
    region_record* r = region_find(space, base);
    // The child's copy of the region, as the fork path links it (uncharged: nothing was charged).
    address_space_record* child = address_space_alloc();
    ASSERT_NE(child, nullptr);
    region_record* n = region_record_alloc();
    ASSERT_NE(n, nullptr);
    *n = *r;
    list_init(&n->chain_list);
    n->owner = child;
    n->flags &= ~rf_accounted;
    n->anon = nullptr;
    n->next = n->prev = nullptr;
    ASSERT_EQ(anon_region_fork(n, r), 0);
    region_position pos;
    region_position_find(child, n->start, &pos);
    region_link(child, n, &pos);
    // The child has its first table; no page is left for the second.
    ASSERT_NE(pagetable_locked_entry(child, base), nullptr);
    spinlock_release(&child->table_lock);
    std::vector<page_record*> held;
    while (page_record* p = pages_alloc(alloc_atomic | alloc_no_warn, 0)) held.push_back(p);
    cr3_writes = 0;
    hw_fake().cr_writer = count_cr3;
    EXPECT_EQ(pagetables_copy_for_fork(child, space, r), -enomem);
    hw_fake().cr_writer = nullptr;
    EXPECT_FALSE(walk_entry(space, base) & pte_write);  // the first table was copied
    EXPECT_EQ(cr3_writes, 1u);                          // and the parent flushed for it
    for (page_record* p : held) page_ref_drop(p);
    address_space_put(child);
    this_cpu(tlb_state_active_space) = nullptr;
    this_cpu(tlb_state_mode) = 0;
    space->cpu_mask = 0;
}

size_t failing_size = 0;
bool fail_size(size_t size) { return size == failing_size; }

TEST_F(failure_paths_test, a_fork_without_anonymous_records_gives_back_the_childs_charge) {
    map_anon(base, 16 * user_page, rw);
    ASSERT_EQ(fault(base, true) & fault_error_set, 0u);  // the region has an anonymous record
    ASSERT_TRUE(region_find(space, base)->flags & rf_accounted);
    s64 before = committed();
    failing_size = sizeof(anon_chain_record);
    sized_alloc_fail_hook = fail_size;
    EXPECT_EQ(address_space_duplicate(space), nullptr);
    sized_alloc_fail_hook = nullptr;
    EXPECT_EQ(committed(), before);
    // Given the records, the same fork succeeds and charges the child's copy.
    address_space_record* child = address_space_duplicate(space);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(committed(), before + 16);
    address_space_put(child);
    EXPECT_EQ(committed(), before);
}

TEST_F(failure_paths_test, a_stack_growth_the_region_below_refuses_charges_nothing) {
    map_anon(base, 4 * user_page, rw);
    map_anon(base + 8 * user_page, 2 * user_page, rw, map_private | map_anonymous | map_fixed | map_grows_down);
    region_record* stack = region_find(space, base + 8 * user_page);
    ASSERT_TRUE(stack->flags & rf_accounted);
    s64 before = committed();
    u32 total = space->total_pages;
    EXPECT_EQ(region_grow_stack(stack, base + 2 * user_page), -enomem);  // inside the region below
    EXPECT_EQ(committed(), before);
    EXPECT_EQ(space->total_pages, total);
    EXPECT_EQ(stack->start, base + 8 * user_page);
    // Down to the region's end is allowed, and charged.
    EXPECT_EQ(region_grow_stack(stack, base + 4 * user_page), 0);
    EXPECT_EQ(committed(), before + 4);
    EXPECT_EQ(region_invariants_check(space), nullptr);
}

}  // namespace
}  // namespace kern
