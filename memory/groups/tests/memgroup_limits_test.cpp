// Limits, thresholds, soft-limit trees, the killer's page total, moving one page's account,
// precharges a target cannot hold, and emptying groups.
#include "memory/groups/tests/memgroup_fixture.h"

#include "vfs/events/event_counter.h"

namespace kern {
namespace {

constexpr u64 page_bytes = 4096;

struct counter {
    event_counter_context c{};
    counter() {
        c.use_count = 1;
        wait_head_init(&c.queue);
    }
    u64 count() const { return c.count; }
};

TEST_F(memgroup_test, a_lower_limit_reclaims_the_group_or_fails_busy) {
    ASSERT_EQ(mkdir("a"), 0);
    task_record* t = task_in("a");
    for (int i = 0; i < 8; i++) anon(t->own_address_space);
    drain_stocks();
    // Anonymous pages cannot go (no swap): rounds without progress end with -16, limit kept.
    EXPECT_EQ(echo("a/mem.limit", "16k"), -ebusy);
    EXPECT_EQ(cat("a/mem.limit"), "9223372036854775807\n");
    EXPECT_EQ(echo("a/mem.limit", "32k"), 0);
    EXPECT_EQ(echo("a/mem.limit", "28k"), -ebusy);
    EXPECT_EQ(cat("a/mem.limit"), "32768\n");
    EXPECT_EQ(echo("a/mem.limit", "-1"), 0);
    // Clean cache pages are the group's own to reclaim: the lower limit holds.
    run_as(t);
    for (u32 i = 0; i < 24; i++) cached(i, false);
    run_as(self);
    drain_stocks();
    EXPECT_EQ(usage("a"), 32 * page_bytes);
    EXPECT_EQ(echo("a/mem.limit", "64k"), 0);
    EXPECT_LE(usage("a"), 16 * page_bytes);
    EXPECT_EQ(cat("a/mem.limit"), "65536\n");
    // Further cache charges reclaim the group's own pages instead of failing.
    run_as(t);
    for (u32 i = 100; i < 140; i++) cached(i, false);
    run_as(self);
    EXPECT_LE(usage("a"), 16 * page_bytes);
    EXPECT_GE(memgroup_event_read(mg("a"), mge_uncharge), 24u);
}

TEST_F(memgroup_test, a_threshold_signals_once_per_crossing_and_never_at_registration) {
    ASSERT_EQ(mkdir("a"), 0);
    address_space_record* a = task_in("a")->own_address_space;
    memgroup_record* g = mg("a");
    counter c4, c8;
    EXPECT_EQ(memgroup_threshold_register(g, false, &c4.c, "x"), -einval);
    ASSERT_EQ(memgroup_threshold_register(g, false, &c8.c, "256k"), 0);  // 64 pages
    ASSERT_EQ(memgroup_threshold_register(g, false, &c4.c, "128k"), 0);
    EXPECT_EQ(c4.count() + c8.count(), 0u);
    // Checks run every 128 charge events; 96 pages cross both thresholds once.
    std::vector<page_record*> ps;
    for (int i = 0; i < 200; i++) ps.push_back(anon(a));
    EXPECT_EQ(c4.count(), 1u);
    EXPECT_EQ(c8.count(), 1u);
    // Down again below both: each signalled once more.
    for (page_record* p : ps) memgroup_uncharge_page(p);
    drain_stocks();
    memgroup_thresholds_check(g, false);
    EXPECT_EQ(c4.count(), 2u);
    EXPECT_EQ(c8.count(), 2u);
    memgroup_threshold_unregister(g, false, &c8.c);
    memgroup_threshold_unregister(g, false, &c4.c);
    EXPECT_EQ(g->thresholds.primary, nullptr);
}

// A counter registered twice loses both entries at its first unregister; the second finds
// none and must change nothing, whatever the spare array's size.
TEST_F(memgroup_test, unregistering_a_counter_without_entries_changes_nothing) {
    ASSERT_EQ(mkdir("a"), 0);
    memgroup_record* g = mg("a");
    counter twice, other;
    ASSERT_EQ(memgroup_threshold_register(g, false, &twice.c, "1m"), 0);
    ASSERT_EQ(memgroup_threshold_register(g, false, &other.c, "2m"), 0);
    ASSERT_EQ(memgroup_threshold_register(g, false, &twice.c, "3m"), 0);
    memgroup_threshold_unregister(g, false, &twice.c);
    ASSERT_NE(g->thresholds.primary, nullptr);
    EXPECT_EQ(g->thresholds.primary->size, 1u);
    memgroup_threshold_array* before = g->thresholds.primary;
    memgroup_threshold_unregister(g, false, &twice.c);
    EXPECT_EQ(g->thresholds.primary, before);
    EXPECT_EQ(g->thresholds.primary->size, 1u);
    EXPECT_EQ(g->thresholds.primary->entries[0].counter, &other.c);
    // Registering again after shrinking never writes past an array's room.
    counter more[3];
    for (auto& m : more) ASSERT_EQ(memgroup_threshold_register(g, false, &m.c, "4m"), 0);
    EXPECT_EQ(g->thresholds.primary->size, 4u);
    memgroup_threshold_unregister(g, false, &more[0].c);
    memgroup_threshold_unregister(g, false, &more[1].c);
    memgroup_threshold_unregister(g, false, &twice.c);
    EXPECT_EQ(g->thresholds.primary->size, 2u);
    memgroup_threshold_unregister(g, false, &more[2].c);
    memgroup_threshold_unregister(g, false, &other.c);
    EXPECT_EQ(g->thresholds.primary, nullptr);
}

TEST_F(memgroup_test, soft_limit_trees_hold_groups_over_their_soft_limit_largest_first) {
    for (const char* p : {"a", "b", "c"}) ASSERT_EQ(mkdir(p), 0);
    address_space_record* a = task_in("a")->own_address_space;
    address_space_record* b = task_in("b")->own_address_space;
    for (int i = 0; i < 3; i++) anon(a);
    drain_stocks();
    for (int i = 0; i < 5; i++) anon(b);
    drain_stocks();
    for (const char* p : {"a/mem.soft_limit", "b/mem.soft_limit"}) ASSERT_EQ(echo(p, "0"), 0);
    memgroup_softlimit_tree* tree = &memgroup_softlimit_trees[zone_normal];
    spinlock_acquire(&tree->lock);
    memgroup_softlimit_tree_insert(&mg("c")->zones[zone_normal], tree, 0);  // no excess: not inserted
    EXPECT_FALSE(mg("c")->zones[zone_normal].on_tree);
    memgroup_softlimit_tree_insert(&mg("a")->zones[zone_normal], tree, memgroup_softlimit_excess(mg("a")));
    memgroup_softlimit_tree_insert(&mg("b")->zones[zone_normal], tree, memgroup_softlimit_excess(mg("b")));
    memgroup_zone_record* first = memgroup_softlimit_largest(tree);
    memgroup_zone_record* second = memgroup_softlimit_largest(tree);
    memgroup_zone_record* none = memgroup_softlimit_largest(tree);
    spinlock_release(&tree->lock);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->group, mg("b"));
    EXPECT_EQ(second->group, mg("a"));
    EXPECT_EQ(none, nullptr);
    group_state_ref_drop(&first->group->state, 1);
    group_state_ref_drop(&second->group->state, 1);
    EXPECT_EQ(memgroup_softlimit_excess(mg("b")), 5 * page_bytes);
}

TEST_F(memgroup_test, the_killers_page_total_shifts_before_it_narrows) {
    ASSERT_EQ(mkdir("a"), 0);
    ASSERT_EQ(echo("a/mem.limit", "4g"), 0);
    EXPECT_EQ(memgroup_limit_pages(mg("a")), 1u << 20);
    ASSERT_EQ(echo("a/mem.limit", "16m"), 0);
    EXPECT_EQ(memgroup_limit_pages(mg("a")), 4096u);
    ASSERT_EQ(echo("a/mem.limit", "-1"), 0);
    EXPECT_EQ(memgroup_limit_pages(mg("a")), 0xffffffffu);
}

TEST_F(memgroup_test, moving_an_account_moves_statistics_and_a_refused_precharge_undoes_itself) {
    ASSERT_EQ(mkdir("a"), 0);
    ASSERT_EQ(mkdir("b"), 0);
    address_space_record* a = task_in("a")->own_address_space;
    page_record* p = anon(a);
    p->owner = reinterpret_cast<void*>(uptr(1));  // an anonymous page's owner word
    drain_stocks();
    EXPECT_EQ(memgroup_move_account(p, rec(p), mg("b"), mg("a"), false), -einval);  // not b's
    ASSERT_EQ(memgroup_move_account(p, rec(p), mg("a"), mg("b"), true), 0);
    p->owner = nullptr;
    EXPECT_EQ(rec(p)->group, mg("b"));
    EXPECT_EQ(memgroup_stat_read(mg("a"), mgs_anon), 0);
    EXPECT_EQ(memgroup_stat_read(mg("b"), mgs_anon), 1);
    EXPECT_EQ(usage("a"), 0u);  // uncharged from the source
    memgroup_record* b = mg("b");
    ASSERT_EQ(memgroup_charge_try(nullptr, alloc_kernel, &b, false), 0);  // what a precharge gives
    drain_stocks();
    EXPECT_EQ(usage("b"), page_bytes);

    // A target that cannot hold the whole precharge refuses it; everything is given back.
    ASSERT_EQ(echo("b/mem.limit", "12k"), 0);
    memgroup_move_begin(mg("a"));
    memgroup_move.from = mg("a");
    memgroup_move.to = mg("b");
    EXPECT_EQ(memgroup_precharge(5), -enomem);
    EXPECT_EQ(memgroup_move.precharged, 2u);
    memgroup_move_clear();
    EXPECT_EQ(usage("b"), page_bytes);
    EXPECT_EQ(memgroup_move.to, nullptr);
    EXPECT_EQ(memgroup_moving_count, 0);
    EXPECT_EQ(mg("a")->moving_account, 0);
}

TEST_F(memgroup_test, emptying_refuses_groups_with_tasks_and_moves_charges_to_the_parent) {
    ASSERT_EQ(echo("mem.hierarchical", "1"), 0);
    ASSERT_EQ(mkdir("p"), 0);
    ASSERT_EQ(mkdir("p/c"), 0);
    task_record* t = task_in("p/c");
    EXPECT_EQ(echo("p/c/mem.empty", "1"), -ebusy);
    EXPECT_EQ(echo("p/mem.empty", "1"), -ebusy);  // a child group
    run_as(t);
    for (u32 i = 0; i < 6; i++) cached(i);
    run_as(self);
    drain_stocks();
    EXPECT_EQ(usage("p/c"), 6 * page_bytes);
    EXPECT_EQ(usage("p"), 6 * page_bytes);
    EXPECT_EQ(attach("p", t), 0);
    // Removal moves what the group still holds to its parent.
    ASSERT_EQ(rmdir("p/c"), 0);
    made.pop_back();
    drain_stocks();
    lru_drain_this_cpu();
    EXPECT_EQ(usage("p"), 6 * page_bytes);
    EXPECT_EQ(memgroup_stat_read(mg("p"), mgs_cache), 6);
    EXPECT_EQ(memgroup_lru_count(mg("p"), 1u << lru_inactive_file), 6u);
    // The trigger reclaims first: clean pages only the cache holds go.
    free_all();
    run_as(t);
    for (u32 i = 0; i < 6; i++) cached(i, false);
    run_as(self);
    EXPECT_EQ(attach("", t), 0);
    drain_stocks();
    EXPECT_EQ(echo("p/mem.empty", "1"), 0);
    EXPECT_EQ(usage("p"), 0u);
}

}  // namespace
}  // namespace kern
