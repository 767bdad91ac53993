// The trace-point registry over a small built-in table: probes attach by name, duplicates and
// unknown names are refused, a replaced array outlives the grace period's start, the enabled
// count moves only between 0 and 1 with the callbacks called once per edge, deferred changes
// wait for the commit, and module ranges take the probes added before them unless tainted.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "memory/host/testing/fake_node.h"
#include "memory/objects/slab.h"
#include "sched/rcu/rcu.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "trace/tracepoint.h"
#include "x86/debug/trace_hooks.h"

// Placed at global scope through the macro, unlike the fixture's hand-made records; the
// tracepoint_section test looks for this site in the built-in table.
KERN_TRACEPOINT_DEFINE(host_section_probe_site);

namespace kern {
namespace {

// Edge counters: only alpha carries these callbacks, so each switch of that name between off and
// on should move one of them by one.
int reg_calls, unreg_calls;
void on_reg() { reg_calls++; }
void on_unreg() { unreg_calls++; }

struct call {
    void* data;
    int a;
    int b;
};
std::vector<call> calls;
void probe_one(void* data, int a, int b) { calls.push_back({data, a, b}); }
// The added 1000 shows in the recorded call which function ran: a = 7 is stored as 1007.
void probe_two(void* data, int a, int b) { calls.push_back({data, a + 1000, b}); }

// Only the addresses matter: a probe is identified by its function together with its data pointer.
int d1, d2, d3;
void* as_fn(void (*f)(void*, int, int)) { return reinterpret_cast<void*>(f); }

class tracepoint_test : public fake_slab_test {
protected:
    // Sites start off with no probe array. The twin has the same name but no callbacks, so the
    // counters stay at one per edge although two sites change.
    tracepoint_record alpha{"alpha", 0, on_reg, on_unreg, nullptr};
    tracepoint_record alpha_twin{"alpha", 0, nullptr, nullptr, nullptr};  // a second site of the name
    tracepoint_record beta{"beta", 0, nullptr, nullptr, nullptr};
    tracepoint_record* table[3] = {&alpha, &alpha_twin, &beta};

    void SetUp() override {
        // The fake slab must be up first, since attaching a probe allocates its array.
        fake_slab_test::SetUp();
        tracepoint_builtin_table_set(table, table + 3);
        reg_calls = unreg_calls = 0;
        calls.clear();
    }
    // Order matters: the removals and the commit can queue old arrays for freeing, the callbacks
    // then free them while the fake slab still exists, and the table is detached before the
    // fixture's records die. A name without probes just returns -2, which is ignored here.
    void TearDown() override {
        tracepoint_probe_remove("alpha", nullptr, nullptr);
        tracepoint_probe_remove("beta", nullptr, nullptr);
        tracepoint_pending_commit();
        rcu_callbacks_run();
        tracepoint_builtin_table_set(nullptr, nullptr);
        sized_alloc_fail_hook = nullptr;
        fake_slab_test::TearDown();
    }
    // Counts up to the entry with a null function that ends an array; a site without an array
    // counts as 0.
    static u32 probes_of(const tracepoint_record& tp) {
        u32 n = 0;
        if (tp.probes)
            while (tp.probes[n].function) n++;
        return n;
    }
};

TEST_F(tracepoint_test, probes_attach_by_name_and_fire_in_order_with_their_data) {
    tracepoint_fire(alpha, 1, 2);
    EXPECT_TRUE(calls.empty());
    ASSERT_EQ(tracepoint_probe_add("alpha", as_fn(probe_one), &d1), 0);
    ASSERT_EQ(tracepoint_probe_add("alpha", as_fn(probe_one), &d2), 0) << "same function, other data";
    // Function and data both match an attached probe, so this is a duplicate (-17). Changing
    // either one, as the adds around it do, makes a new probe.
    EXPECT_EQ(tracepoint_probe_add("alpha", as_fn(probe_one), &d1), -17);
    ASSERT_EQ(tracepoint_probe_add("alpha", as_fn(probe_two), &d1), 0);
    EXPECT_EQ(probes_of(alpha), 3u);
    for (tracepoint_record* tp : {&alpha, &alpha_twin}) {
        // Three probes are attached, yet the value is 1: it is an on/off state, not a count of
        // probes.
        EXPECT_EQ(tp->enabled, 1);
        EXPECT_EQ(tp->probes, alpha.probes) << "every site of the name shares the array";
    }
    EXPECT_EQ(beta.enabled, 0);
    EXPECT_EQ(beta.probes, nullptr);
    EXPECT_EQ(reg_calls, 1) << "once, on the first probe";

    tracepoint_fire(alpha, 7, 8);
    // beta has no probe, so this adds no call; the size of 3 and the check that b is 8 throughout
    // would both expose a stray one.
    tracepoint_fire(beta, 9, 9);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].data, &d1);
    EXPECT_EQ(calls[1].data, &d2);
    EXPECT_EQ(calls[2].a, 1007);
    for (const call& c : calls) EXPECT_EQ(c.b, 8);
}

TEST_F(tracepoint_test, the_last_removal_disables_every_site_and_frees_the_array_after_a_grace_period) {
    ASSERT_EQ(tracepoint_probe_add("alpha", as_fn(probe_one), &d1), 0);
    ASSERT_EQ(tracepoint_probe_add("alpha", as_fn(probe_one), &d2), 0);
    // The second add replaced the one-probe array and queued it for freeing. Running that now
    // makes the pending count below start from zero.
    rcu_callbacks_run();
    // A site still inside the old array: a read section open across the removal.
    rcu_reader_enter();
    // Removal builds a new array rather than editing this one, so a walker that loaded the pointer
    // earlier still meets d1, d2 and the terminator.
    tracepoint_probe* walking = alpha.probes;
    ASSERT_EQ(tracepoint_probe_remove("alpha", as_fn(probe_one), &d1), 0);
    EXPECT_EQ(rcu_callbacks_pending_here(0), 1u) << "the replaced array waits for the grace period";
    EXPECT_EQ(walking[0].data, &d1);
    EXPECT_EQ(walking[1].data, &d2);
    EXPECT_EQ(walking[2].function, nullptr);
    rcu_reader_exit();
    rcu_callbacks_run();
    EXPECT_EQ(rcu_callbacks_pending_here(0), 0u);
    EXPECT_EQ(probes_of(alpha), 1u);
    EXPECT_EQ(alpha.enabled, 1);
    EXPECT_EQ(unreg_calls, 0);
    // The name has an entry, so a pair that matches nothing (probe_two with d2) still returns 0;
    // -2 is kept for a name with no entry at all.
    EXPECT_EQ(tracepoint_probe_remove("alpha", as_fn(probe_two), &d2), 0) << "no match leaves the probes";
    EXPECT_EQ(probes_of(alpha), 1u);

    ASSERT_EQ(tracepoint_probe_remove("alpha", as_fn(probe_one), &d2), 0);
    for (tracepoint_record* tp : {&alpha, &alpha_twin}) {
        EXPECT_EQ(tp->enabled, 0);
        EXPECT_EQ(tp->probes, nullptr);
    }
    // Two probes were removed but only the second removal emptied the name, so the callback ran
    // once.
    EXPECT_EQ(unreg_calls, 1);
    EXPECT_EQ(tracepoint_probe_remove("alpha", as_fn(probe_one), &d2), -2) << "the entry went with its last probe";
    EXPECT_EQ(tracepoint_probe_remove("nothing", nullptr, nullptr), -2);
}

TEST_F(tracepoint_test, a_null_function_removes_every_probe_of_the_name) {
    // Two different functions and data pointers, so that the null function below has to remove
    // both without matching either.
    ASSERT_EQ(tracepoint_probe_add("beta", as_fn(probe_one), &d1), 0);
    ASSERT_EQ(tracepoint_probe_add("beta", as_fn(probe_two), &d3), 0);
    ASSERT_EQ(tracepoint_probe_remove("beta", nullptr, nullptr), 0);
    EXPECT_EQ(beta.enabled, 0);
    EXPECT_EQ(beta.probes, nullptr);
}

TEST_F(tracepoint_test, no_memory_leaves_the_registry_as_it_was) {
    // Makes every sized allocation fail until the hook is reset to null.
    sized_alloc_fail_hook = [](size_t) { return true; };
    EXPECT_EQ(tracepoint_probe_add("alpha", as_fn(probe_one), &d1), -12);
    sized_alloc_fail_hook = nullptr;
    EXPECT_EQ(tracepoint_probe_remove("alpha", nullptr, nullptr), -2) << "the entry made for the add is gone";
    EXPECT_EQ(alpha.enabled, 0);

    ASSERT_EQ(tracepoint_probe_add("alpha", as_fn(probe_one), &d1), 0);
    ASSERT_EQ(tracepoint_probe_add("alpha", as_fn(probe_one), &d2), 0);
    // Later compared by address: a failed change must leave the very same array published, not an
    // equal copy.
    tracepoint_probe* kept = alpha.probes;
    sized_alloc_fail_hook = [](size_t) { return true; };
    EXPECT_EQ(tracepoint_probe_add("alpha", as_fn(probe_two), &d1), -12);
    // Removing one of two probes needs memory too, because the shorter array is a fresh
    // allocation; without it the call fails with -12 and d1 stays attached.
    EXPECT_EQ(tracepoint_probe_remove("alpha", as_fn(probe_one), &d1), -12);
    sized_alloc_fail_hook = nullptr;
    EXPECT_EQ(alpha.probes, kept);
    EXPECT_EQ(probes_of(alpha), 2u);
    EXPECT_EQ(alpha.enabled, 1);
}

TEST_F(tracepoint_test, deferred_changes_show_at_the_commit_only) {
    // Success here means the registry took the probe; the sites stay off, and on_reg is not run,
    // until the commit.
    ASSERT_EQ(tracepoint_probe_add_deferred("alpha", as_fn(probe_one), &d1), 0);
    EXPECT_EQ(alpha.enabled, 0);
    EXPECT_EQ(alpha.probes, nullptr);
    tracepoint_pending_commit();
    EXPECT_EQ(alpha.enabled, 1);
    EXPECT_EQ(probes_of(alpha), 1u);
    EXPECT_EQ(reg_calls, 1);

    tracepoint_probe* old = alpha.probes;
    rcu_reader_enter();
    // The registry goes from {d1} through {d1, d2} to {d2}, while the sites go straight from the
    // first to the last at the commit.
    ASSERT_EQ(tracepoint_probe_add_deferred("alpha", as_fn(probe_one), &d2), 0);
    ASSERT_EQ(tracepoint_probe_remove_deferred("alpha", as_fn(probe_one), &d1), 0);
    EXPECT_EQ(alpha.probes, old) << "the sites keep the previous array";
    EXPECT_EQ(rcu_callbacks_pending_here(0), 0u) << "nothing is queued for freeing before the commit";
    // Still walks the old array, so exactly one call is recorded.
    tracepoint_fire(alpha, 1, 1);
    EXPECT_EQ(calls.size(), 1u);
    tracepoint_pending_commit();
    // Two arrays were replaced, {d1} and {d1, d2}, but a single callback is pending for the batch.
    EXPECT_EQ(rcu_callbacks_pending_here(0), 1u) << "the replaced arrays wait for a grace period";
    EXPECT_EQ(old[0].data, &d1) << "the array the sites walked until now is still whole";
    rcu_reader_exit();
    rcu_callbacks_run();
    EXPECT_EQ(rcu_callbacks_pending_here(0), 0u);
    ASSERT_EQ(probes_of(alpha), 1u);
    EXPECT_EQ(alpha.probes[0].data, &d2);
    tracepoint_pending_commit();  // nothing pending: only the lock
    EXPECT_EQ(rcu_callbacks_pending_here(0), 0u);
}

TEST_F(tracepoint_test, the_enabled_count_stays_zero_or_one_through_any_order_of_changes) {
    // A fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
    std::mt19937 rng(77);
    int data[4];
    // Mirrors what the registry holds, deferred changes included, so it can run ahead of what the
    // sites show until a commit.
    bool attached[4] = {};
    for (int step = 0; step < 400; step++) {
        int k = int(rng() % 4);
        bool deferred = rng() % 3 == 0;
        int r;
        if (attached[k])
            r = deferred ? tracepoint_probe_remove_deferred("alpha", as_fn(probe_one), &data[k])
                         : tracepoint_probe_remove("alpha", as_fn(probe_one), &data[k]);
        else
            r = deferred ? tracepoint_probe_add_deferred("alpha", as_fn(probe_one), &data[k])
                         : tracepoint_probe_add("alpha", as_fn(probe_one), &data[k]);
        ASSERT_EQ(r, 0);
        attached[k] = !attached[k];
        // An immediate change is always followed by a commit, a deferred one only about half the
        // time. Deferred changes can therefore pile up and then meet an immediate change.
        if (!deferred || rng() % 2) tracepoint_pending_commit();
        ASSERT_TRUE(alpha.enabled == 0 || alpha.enabled == 1);
        // Checked even while changes are pending: the enabled state and the array pointer must
        // move together.
        ASSERT_EQ(alpha.enabled != 0, alpha.probes != nullptr);
        if (step % 50 == 0) rcu_callbacks_run();
    }
    tracepoint_pending_commit();
    u32 n = 0;
    for (bool a : attached) n += a;
    EXPECT_EQ(probes_of(alpha), n);
    EXPECT_EQ(alpha.enabled, n ? 1 : 0);
    // Each switch on adds one and each switch off takes one away, so the difference equals the
    // final state however often probes came and went.
    EXPECT_EQ(reg_calls - unreg_calls, n ? 1 : 0) << "callbacks alternate, one per edge";
}

TEST_F(tracepoint_test, module_ranges_take_earlier_probes_unless_tainted_and_iterate_in_address_order) {
    // Attached before the modules arrive, so their beta sites can only be enabled by the arrival
    // itself. Nothing is attached to gamma, which must stay off.
    ASSERT_EQ(tracepoint_probe_add("beta", as_fn(probe_one), &d1), 0);
    static tracepoint_record mod_a[2] = {{"beta", 0, nullptr, nullptr, nullptr}, {"gamma", 0, nullptr, nullptr, nullptr}};
    static tracepoint_record mod_b[1] = {{"beta", 0, nullptr, nullptr, nullptr}};
    static tracepoint_record tainted[1] = {{"beta", 0, nullptr, nullptr, nullptr}};
    // Two ranges given in descending address order: the list sorts them.
    static tracepoint_record* const ranges[2][2] = {{&mod_a[0], &mod_a[1]}, {&mod_b[0], nullptr}};
    static tracepoint_record* const tainted_range[1] = {&tainted[0]};
    // The second row of the array, at the higher address, is registered first, so iterating in
    // order of arrival would fail the check below.
    ASSERT_EQ(tracepoint_module_coming(0, 1, ranges[1]), 0);
    ASSERT_EQ(tracepoint_module_coming((1u << 10) | (1u << 12), 2, ranges[0]), 0) << "these taints still trace";
    // Returns 0 although the range is not taken: a refusal for taint is not an error to the
    // caller.
    ASSERT_EQ(tracepoint_module_coming(1u << 0, 1, tainted_range), 0);
    EXPECT_EQ(mod_a[0].enabled, 1);
    EXPECT_EQ(mod_a[0].probes, beta.probes);
    EXPECT_EQ(mod_a[1].enabled, 0);
    EXPECT_EQ(mod_b[0].enabled, 1);
    EXPECT_EQ(tainted[0].enabled, 0) << "a tainted module gets no range";

    std::vector<tracepoint_record*> seen;
    tracepoint_iter it;
    tracepoint_iter_reset(&it);
    for (tracepoint_iter_start(&it); it.slot; tracepoint_iter_next(&it)) seen.push_back(*it.slot);
    EXPECT_EQ(it.range, nullptr);
    // The built-in table comes first, then the module ranges by address; the tainted site is
    // absent.
    std::vector<tracepoint_record*> want = {&alpha, &alpha_twin, &beta, &mod_a[0], &mod_a[1], &mod_b[0]};
    EXPECT_EQ(seen, want);

    // Removal reaches module sites as well as built-in ones, and the add that follows switches
    // them on again.
    ASSERT_EQ(tracepoint_probe_remove("beta", as_fn(probe_one), &d1), 0);
    EXPECT_EQ(mod_a[0].enabled, 0);
    ASSERT_EQ(tracepoint_probe_add("beta", as_fn(probe_one), &d1), 0);
    tracepoint_module_going(ranges[0]);
    tracepoint_module_going(tainted_range);  // finds no record
    tracepoint_module_going(ranges[1]);
    tracepoint_iter_reset(&it);
    seen.clear();
    for (tracepoint_iter_start(&it); it.slot; tracepoint_iter_next(&it)) seen.push_back(*it.slot);
    want = {&alpha, &alpha_twin, &beta};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(mod_a[0].enabled, 1) << "a going module's sites are left as the registry had them";
}

TEST(tracepoint_section, a_defined_site_is_in_the_built_in_table) {
    // No fixture is used, so this walks the table in force when no test table is set.
    tracepoint_iter it;
    tracepoint_iter_reset(&it);
    bool found = false;
    for (tracepoint_iter_start(&it); it.slot; tracepoint_iter_next(&it)) found |= *it.slot == &tracepoint_host_section_probe_site;
    EXPECT_TRUE(found);
    EXPECT_STREQ(tracepoint_host_section_probe_site.name, "host_section_probe_site");
}

TEST(syscall_tracepoint_users, the_first_user_flags_tasks_with_an_address_space_and_the_last_clears_all) {
    list_node others;
    list_init(&others);
    // The real tasks are set aside so that the flag walks meet only the two made-up ones; they are
    // put back at the end.
    list_splice_init(&all_tasks, &others);
    thread_record threads[2] = {};
    task_record user{}, kernel{};
    user.stack = &threads[0];
    kernel.stack = &threads[1];
    user.own_address_space = reinterpret_cast<address_space_record*>(&others);  // any non-null space
    list_add_tail(&user.all_tasks_link, &all_tasks);
    list_add_tail(&kernel.all_tasks_link, &all_tasks);
    thread_flag_set(&threads[1], tif_syscall_tracepoint);  // left over: only the last put clears it

    syscall_tracepoints_ref_get();
    EXPECT_TRUE(thread_flag_test(&threads[0], tif_syscall_tracepoint));
    // Cleared by hand as a marker: if the second get walked the tasks again, the flag would come
    // back.
    thread_flag_clear(&threads[0], tif_syscall_tracepoint);
    syscall_tracepoints_ref_get();
    EXPECT_FALSE(thread_flag_test(&threads[0], tif_syscall_tracepoint)) << "only the first user walks the tasks";
    // One user remains, so nothing may be cleared yet; the kernel task's leftover flag shows that.
    syscall_tracepoints_ref_put();
    EXPECT_TRUE(thread_flag_test(&threads[1], tif_syscall_tracepoint));
    syscall_tracepoints_ref_put();
    EXPECT_FALSE(thread_flag_test(&threads[1], tif_syscall_tracepoint)) << "the last user clears every task";

    // Drops the two tasks on this stack frame before the real ones return; otherwise the global
    // list would keep pointers into a dead frame.
    list_init(&all_tasks);
    list_splice_init(&others, &all_tasks);
}

}  // namespace
}  // namespace kern
