// Charging and uncharging on the fake node: the root, bypass, the stock, double commits,
// uncharged pages on the lists, mapped anonymous pages, no-sleep failures, the uncharge
// batch, per-group list counts and the walk over groups with shared positions.
#include "memory/groups/tests/memgroup_fixture.h"

#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

constexpr u64 page_bytes = 4096;

TEST_F(memgroup_test, charging_table) {
    ASSERT_EQ(mkdir("a"), 0);
    task_record* in_a = task_in("a");
    task_record* in_top = task_in("");
    address_space_record* a = in_a->own_address_space;

    // The root: the page is the root's and no counter moves.
    page_record* p = anon(in_top->own_address_space);
    EXPECT_TRUE(memgroup_page_record_charged(rec(p)));
    EXPECT_EQ(rec(p)->group, memgroup_root);
    EXPECT_EQ(resource_counter_read(&memgroup_root->usage, resource_usage), 0u);

    // The first charge of a group takes 32 pages, 31 stay in the stock for the next ones.
    anon(a);
    EXPECT_EQ(usage("a"), 32 * page_bytes);
    for (int i = 0; i < 31; i++) anon(a);
    EXPECT_EQ(usage("a"), 32 * page_bytes);
    anon(a);
    EXPECT_EQ(usage("a"), 64 * page_bytes);
    EXPECT_EQ(memgroup_stat_read(mg("a"), mgs_anon), 33);
    drain_stocks();
    EXPECT_EQ(usage("a"), 33 * page_bytes);

    // A second commit of a charged page gives its charge back.
    page_record* twice = anon(a);
    drain_stocks();
    memgroup_record* g = mg("a");
    ASSERT_EQ(memgroup_charge_try(nullptr, alloc_kernel, &g, true), 0);
    drain_stocks();
    EXPECT_EQ(usage("a"), 35 * page_bytes);
    memgroup_charge_commit(g, twice, mgc_mapped, false);
    EXPECT_EQ(usage("a"), 34 * page_bytes);
    EXPECT_EQ(memgroup_stat_read(mg("a"), mgs_anon), 34);

    // A pending kill: the charge is bypassed and the page committed to the root.
    thread_flag_set(self->stack, tif_signal_pending);
    self->pending.signals.bits |= signal_bit(sig_kill);
    g = nullptr;
    EXPECT_EQ(memgroup_charge_try(a, alloc_kernel, &g, true), -eintr);
    EXPECT_EQ(g, memgroup_root);
    page_record* bypassed = anon(a);
    EXPECT_EQ(rec(bypassed)->group, memgroup_root);
    self->pending.signals.bits &= ~signal_bit(sig_kill);
    thread_flag_clear(self->stack, tif_signal_pending);
    EXPECT_EQ(usage("a"), 34 * page_bytes);

    // A mapped or migrating anonymous page stays charged when it is uncharged as mapped.
    page_record* mapped = anon(a);
    mapped->map_count = 0;
    EXPECT_EQ(memgroup_uncharge_common(mapped, mgc_mapped), nullptr);
    EXPECT_TRUE(memgroup_page_record_charged(rec(mapped)));
    mapped->map_count = -1;
    __atomic_fetch_or(&rec(mapped)->flags, 1u << mgp_migrating, __ATOMIC_RELAXED);
    EXPECT_EQ(memgroup_uncharge_common(mapped, mgc_mapped), nullptr);
    __atomic_fetch_and(&rec(mapped)->flags, ~(1u << mgp_migrating), __ATOMIC_RELAXED);
    EXPECT_EQ(memgroup_uncharge_common(mapped, mgc_mapped), mg("a"));
    EXPECT_FALSE(memgroup_page_record_charged(rec(mapped)));
    EXPECT_EQ(rec(mapped)->group, mg("a"));  // the pointer outlives the charge
}

// Switched off (the boot's choice), every entry point returns at once: charges succeed, the
// records stay untouched, pages use their zone's own lists, walks yield nothing.
TEST_F(memgroup_test, switched_off_the_groups_touch_nothing) {
    ASSERT_EQ(mkdir("a"), 0);
    ASSERT_EQ(echo("a/mem.limit", "4k"), 0);
    address_space_record* a = task_in("a")->own_address_space;
    memgroup_subsystem.disabled = 1;
    int err = 1;
    page_record* p = anon(a, alloc_atomic, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(rec(p)->flags, 0u);
    EXPECT_EQ(rec(p)->group, nullptr);
    zone_record* z = page_zone(p);
    EXPECT_EQ(memgroup_zone_list_set(z, mg("a")), z->lru);
    EXPECT_EQ(memgroup_lru_add(z, p, lru_inactive_file), z->lru);
    EXPECT_EQ(memgroup_iter(nullptr, nullptr, nullptr), nullptr);
    memgroup_subsystem.disabled = 0;
    EXPECT_EQ(usage("a"), 0u);
}

TEST_F(memgroup_test, over_the_limit_without_sleeping_fails_at_once) {
    ASSERT_EQ(mkdir("a"), 0);
    address_space_record* a = task_in("a")->own_address_space;
    ASSERT_EQ(echo("a/mem.limit", "8192"), 0);
    int err = 1;
    anon(a, alloc_atomic, &err);
    EXPECT_EQ(err, 0);  // 32 pages do not fit, one does
    anon(a, alloc_atomic, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(usage("a"), 2 * page_bytes);
    page_record* refused = anon(a, alloc_atomic, &err);
    EXPECT_EQ(err, -enomem);
    EXPECT_FALSE(memgroup_page_record_charged(rec(refused)));
    EXPECT_EQ(cat("a/mem.failures"), "4\n");  // each charge tries 32 pages first, the last one page too
    EXPECT_EQ(echo("a/mem.failures", "0"), 0);
    EXPECT_EQ(cat("a/mem.failures"), "0\n");
}

TEST_F(memgroup_test, an_uncharge_batch_reaches_the_counter_once) {
    ASSERT_EQ(mkdir("a"), 0);
    address_space_record* a = task_in("a")->own_address_space;
    std::vector<page_record*> ps;
    for (int i = 0; i < 10; i++) ps.push_back(anon(a));
    drain_stocks();
    EXPECT_EQ(usage("a"), 10 * page_bytes);
    memgroup_uncharge_batch_start();
    memgroup_uncharge_batch_start();  // nested: only the outer end applies it
    for (page_record* p : ps) memgroup_uncharge_page(p);
    EXPECT_EQ(usage("a"), 10 * page_bytes);
    EXPECT_EQ(memgroup_stat_read(mg("a"), mgs_anon), 0);
    memgroup_uncharge_batch_end();
    EXPECT_EQ(usage("a"), 10 * page_bytes);
    memgroup_uncharge_batch_end();
    EXPECT_EQ(usage("a"), 0u);
    memgroup_uncharge_batch_end();  // unbalanced: nothing
    EXPECT_EQ(usage("a"), 0u);
}

TEST_F(memgroup_test, list_counts_follow_add_move_and_delete) {
    ASSERT_EQ(mkdir("a"), 0);
    run_as(task_in("a"));
    page_record* p = cached(0);
    page_record* q = cached(1);
    memgroup_record* a = mg("a");
    EXPECT_EQ(memgroup_lru_count(a, 1u << lru_inactive_file), 2u);
    EXPECT_EQ(memgroup_stat_read(a, mgs_cache), 2);
    page_activate(p);
    lru_drain_this_cpu();
    EXPECT_EQ(memgroup_lru_count(a, 1u << lru_inactive_file), 1u);
    EXPECT_EQ(memgroup_lru_count(a, 1u << lru_active_file), 1u);
    EXPECT_TRUE(memgroup_inactive_file_low(a, page_zone(p)) == false);
    // Uncharged, the page stays on a's list until it is linked again: then it is the root's.
    page_lock(q);
    page_cache_delete(q);
    page_unlock_and_wake(q);
    EXPECT_EQ(memgroup_lru_count(a, 1u << lru_inactive_file), 1u);
    ASSERT_EQ(lru_isolate_page(q), 0);
    EXPECT_EQ(memgroup_lru_count(a, 1u << lru_inactive_file), 0u);
    lru_putback_page(q);
    lru_drain_this_cpu();
    EXPECT_EQ(rec(q)->group, memgroup_root);
    EXPECT_EQ(memgroup_lru_count(memgroup_root, 1u << lru_inactive_file), 1u);
    run_as(self);
}

TEST_F(memgroup_test, reclaimers_share_positions_and_a_round_ends_old_walks) {
    ASSERT_EQ(echo("mem.hierarchical", "1"), 0);
    ASSERT_EQ(mkdir("a"), 0);
    ASSERT_EQ(mkdir("a/x"), 0);
    ASSERT_EQ(mkdir("b"), 0);
    EXPECT_EQ(memgroup_count_subtree(memgroup_root), 4);
    EXPECT_EQ(memgroup_count_subtree(mg("a")), 2);
    zone_record* z = &memory_node.zones[zone_normal];
    memgroup_reclaim_cookie one = {z, 3, 0}, two = {z, 3, 0};
    memgroup_record* first = memgroup_iter(nullptr, nullptr, &one);
    memgroup_record* second = memgroup_iter(nullptr, nullptr, &two);
    EXPECT_EQ(first, memgroup_root);
    EXPECT_EQ(second, mg("a"));  // goes on after the first reclaimer's group
    // The second walk goes on to the end; its round bumps the generation.
    std::vector<memgroup_record*> seen = {second};
    for (memgroup_record* g = memgroup_iter(nullptr, second, &two); g; g = memgroup_iter(nullptr, g, &two))
        seen.push_back(g);
    EXPECT_EQ(seen, (std::vector<memgroup_record*>{mg("a"), mg("a/x"), mg("b")}));
    // A walk begun in the old generation ends at its next step; a new one starts over.
    EXPECT_EQ(memgroup_iter(nullptr, first, &one), nullptr);
    memgroup_reclaim_cookie three = {z, 3, 0};
    memgroup_record* again = memgroup_iter(nullptr, nullptr, &three);
    EXPECT_EQ(again, memgroup_root);
    EXPECT_EQ(three.generation, 1u);
    memgroup_iter_break(nullptr, again);
    // Another priority keeps its own position.
    memgroup_reclaim_cookie other = {z, 4, 0};
    memgroup_record* fresh = memgroup_iter(nullptr, nullptr, &other);
    EXPECT_EQ(fresh, memgroup_root);
    memgroup_iter_break(nullptr, fresh);
    // A group that is not hierarchical yields itself alone.
    EXPECT_EQ(echo("b/mem.hierarchical", "0"), -einval);  // under a hierarchical parent
}

TEST_F(memgroup_test, limit_texts_and_settings_refuse_bad_input_and_keep_values) {
    ASSERT_EQ(mkdir("a"), 0);
    struct row {
        const char* file;
        const char* text;
        long result;
        const char* reads;
    } rows[] = {
        {"a/mem.limit", "4097", 0, "8192\n"},
        {"a/mem.limit", "1G", 0, "1073741824\n"},
        {"a/mem.limit", "1x", -einval, "1073741824\n"},
        {"a/mem.limit", "-2", -einval, "1073741824\n"},
        {"a/mem.limit", "99999999999999999999999", -einval, "1073741824\n"},
        {"a/mem.limit", "-1", 0, "9223372036854775807\n"},
        {"a/mem.soft_limit", "2m", 0, "2097152\n"},
        {"a/mem.soft_limit", "x", -einval, "2097152\n"},
        {"mem.limit", "1m", -einval, "9223372036854775807\n"},
        {"mem.soft_limit", "1m", -einval, "9223372036854775807\n"},
        {"a/mem.swap_weight", "101", -einval, "60\n"},
        {"a/mem.swap_weight", "30", 0, "30\n"},
        {"mem.swap_weight", "30", -einval, "60\n"},
        {"a/mem.move_charges", "4", -einval, "0\n"},
        {"a/mem.move_charges", "3", 0, "3\n"},
        {"a/mem.oom_control", "2", -einval, "kill_disabled 0\nunder_oom 0\n"},
        {"mem.oom_control", "1", -einval, "kill_disabled 0\nunder_oom 0\n"},
        {"a/mem.oom_control", "1", 0, "kill_disabled 1\nunder_oom 0\n"},
        {"a/mem.hierarchical", "2", -einval, "0\n"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(echo(r.file, r.text), r.result) << r.file << " " << r.text;
        EXPECT_EQ(cat(r.file), r.reads) << r.file << " " << r.text;
    }
    // Hierarchical: not with children; a child of a hierarchical group cannot change it.
    ASSERT_EQ(mkdir("a/x"), 0);
    EXPECT_EQ(echo("a/mem.hierarchical", "1"), -ebusy);
    EXPECT_EQ(echo("a/x/mem.hierarchical", "1"), 0);
    ASSERT_EQ(mkdir("a/x/y"), 0);
    EXPECT_EQ(echo("a/x/y/mem.hierarchical", "0"), -einval);
    EXPECT_EQ(echo("a/x/y/mem.swap_weight", "10"), -einval);
    EXPECT_EQ(echo("a/x/mem.oom_control", "0"), -einval);  // hierarchical with children
}

}  // namespace
}  // namespace kern
