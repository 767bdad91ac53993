// Task groups on a hand-run clock: CPU time split by group shares, the group-load average and
// the entity weights it gives, share settings, and the real-time bandwidth limits (the global
// settings and each group's) with their check over the tree.
#include "base/host/testing/setting_text.h"
#include "core/kernel/setting.h"
#include "fair_fixture.h"
#include "memory/host/testing/fake_node.h"
#include "sched/classes/rt.h"
#include "sched/classes/task_group.h"
#include "sched/classes/cpu_group.h"
#include "services/control_group.h"

namespace kern {

class TaskGroups : public FairFixture {
protected:
    task_group_record* a = nullptr;
    task_group_record* b = nullptr;
    void SetUp() override {
        ASSERT_TRUE(linear_window_map(linear_window_default_mb));   // the groups' allocations
        fake_cpus_setup();
        host_set_current_cpu(0);
        fake_node_build(true);
        FairFixture::SetUp();
        a = task_group_create(nullptr);
        b = task_group_create(nullptr);
        ASSERT_FALSE(is_err(a));
        ASSERT_FALSE(is_err(b));
    }
    // A membership set per fixture task whose CPU state names the task's group, as the group
    // core's sets do (services/tests has the subsystem on a mounted hierarchy).
    membership_set sets[spare] = {};
    void TearDown() override {
        for (auto& h : t) {
            if (h.task.group_set != &sets[&h - t]) continue;
            h.task.group_set = nullptr;
            task_group_move(&h.task);
        }
        FairFixture::TearDown();
    }
    void place(task_record* x, task_group_record* g) {
        membership_set* s = &sets[container_of(x, host_task, task) - t];
        s->states[cpu_subsystem_id] = g ? &g->state : nullptr;
        x->group_set = s;
        task_group_move(x);
        ASSERT_EQ(x->owning_group, task_group_is_root(g) ? nullptr : g);
    }
    void clock_advance(u64 ns) {
        advance(ns);
        run_queue_clock_update(rq());
    }
    u64 ran(int from, int to) {
        u64 s = 0;
        for (int i = from; i < to; i++) s += t[i].task.fair.run_total_ns;
        return s;
    }
};

// Shares 2048 and 1024, two tasks each (the fixture's running task asleep): 2:1 over a second.
TEST_F(TaskGroups, GroupsShareTheCpuByTheirShares) {
    ASSERT_EQ(task_group_shares_set(a, 2048), 0);
    for (int i = 0; i < 4; i++) {
        place(&t[i].task, i < 2 ? a : b);
        EXPECT_EQ(t[i].task.fair.queue, i < 2 ? a->fair_queues[0] : b->fair_queues[0]);
        EXPECT_EQ(t[i].task.fair.parent, i < 2 ? a->fair_entities[0] : b->fair_entities[0]);
        enqueue(&t[i].task);
    }
    sleep_running(task_state_interruptible);
    for (int i = 0; i < 300; i++) tick();
    lock();
    for (fair_entity* se = &running()->fair; se; se = se->parent) fair_update_current(se->queue);
    unlock();
    double in_a = double(ran(0, 2)), in_b = double(ran(2, 4));
    EXPECT_NEAR(in_a / (in_a + in_b), 2.0 / 3.0, 0.03);
    // Within a group its two tasks of equal weight split evenly.
    EXPECT_NEAR(double(t[0].task.fair.run_total_ns) / in_a, 0.5, 0.05);
    // The root queue holds the two group entities, their weights the shares on this CPU.
    EXPECT_EQ(rq()->fair_sub.entity_count, 2u);
    EXPECT_EQ(a->fair_entities[0]->weight, 2048u);
    EXPECT_EQ(b->fair_entities[0]->weight, 1024u);
    EXPECT_EQ(rq()->queue_weight[0], 3072u);
}

TEST_F(TaskGroups, SharesAreClampedAndTheRootsCannotBeSet) {
    struct row {
        u32 asked, stored;
    } rows[] = {{0, 2}, {1, 2}, {2, 2}, {1024, 1024}, {0x40000, 0x40000}, {0x40001, 0x40000}, {~0u, 0x40000}};
    for (auto& r : rows) {
        EXPECT_EQ(task_group_shares_set(a, r.asked), 0);
        EXPECT_EQ(a->share, r.stored) << r.asked;
    }
    EXPECT_EQ(task_group_shares_set(&task_group_root, 2048), -22);
    EXPECT_EQ(task_group_shares_set(nullptr, 2048), -22);
    EXPECT_EQ(task_group_root.share, 1024u);
}

// The group-load average: history dropped after four idle windows, small changes kept private
// unless global, and an entity weight never below 2.
TEST_F(TaskGroups, GroupLoadAverageAndEntityWeights) {
    const u64 w = fair_share_window_ns;
    fair_queue* q = a->fair_queues[0];
    place(&t[0].task, a);
    enqueue(&t[0].task);   // the first update starts the average one window - 1 ns back
    lock();
    EXPECT_EQ(q->group_load_window, w - 1);
    // Its last update found it empty and its last busy time is long past: the next one starts
    // again, the window - 1 ns at the weight it has now (1024), published when global.
    clock_advance(2 * w);
    group_load_update(q, 1);
    EXPECT_EQ(q->group_load_share, 1023u);
    EXPECT_EQ(a->load_sum, 1023);
    EXPECT_LE(q->group_load_window, w);   // halved back within the window
    unlock();
    // A second task: a short time adds little to the history, a change within an eighth that
    // stays private unless the update is global.
    place(&t[1].task, a);
    enqueue(&t[1].task);
    lock();
    clock_advance(w / 100);
    group_load_update(q, 0);
    EXPECT_EQ(q->group_load_share, 1023u);
    group_load_update(q, 1);
    EXPECT_GT(q->group_load_share, 1023u);
    EXPECT_EQ(a->load_sum, s32(q->group_load_share));
    // Both leave; one update without weight, then more than four windows idle: the history
    // restarts from one window - 1 ns and the empty queue leaves the leaf list.
    for (int i = 0; i < 2; i++) {
        task_dequeue(rq(), &t[i].task, dequeue_sleep);
        t[i].task.queued = 0;
    }
    clock_advance(w / 2);
    group_load_update(q, 0);
    EXPECT_EQ(q->on_leaf_list, 1u);
    clock_advance(5 * w);
    group_load_update(q, 0);
    EXPECT_EQ(q->group_load_window, w - 1);
    EXPECT_EQ(q->group_load_sum, 0u);
    EXPECT_EQ(q->on_leaf_list, 0u);
    // With no weight here the group's entity keeps the least weight.
    group_share_update(q);
    EXPECT_EQ(a->fair_entities[0]->weight, 2u);
    unlock();
}

// Effective load of a wake-up: a task of weight 1024 joining a group of share 1024 whose only
// queue is on this CPU changes the top level by the group's share at most.
TEST_F(TaskGroups, WeightDeltaOfAGroupIsBoundedByItsShare) {
    EXPECT_EQ(group_weight_delta(nullptr, 0, 1024, 1024), 1024);
    place(&t[0].task, a);
    enqueue(&t[0].task);
    lock();
    s32 d = group_weight_delta(a, 0, 1024, 1024);
    unlock();
    // The group already weighs its whole share here: a second task adds nothing on top.
    EXPECT_EQ(a->fair_entities[0]->weight, 1024u);
    EXPECT_EQ(d, 0);
}

namespace {

struct rt_settings_saved {
    s32 period = rt_period_us, budget = rt_budget_us;
    u64 pns = default_rt_bandwidth.period_ns, bns = default_rt_bandwidth.budget_ns;
    ~rt_settings_saved() {
        rt_period_us = period;
        rt_budget_us = budget;
        default_rt_bandwidth.period_ns = pns;
        default_rt_bandwidth.budget_ns = bns;
    }
};

}  // namespace

// The two global settings: checked whole before anything is stored; a refusal leaves both.
TEST_F(TaskGroups, GlobalBandwidthSettingsRefuseBadValuesAndKeepBoth) {
    rt_settings_saved saved;
    tunable_entry period{"sched_rt_period_us", &rt_period_us, sizeof(s32), 0644, nullptr,
                         rt_bandwidth_settings_handler, nullptr, nullptr, nullptr};
    tunable_entry runtime{"sched_rt_runtime_us", &rt_budget_us, sizeof(s32), 0644, nullptr,
                          rt_bandwidth_settings_handler, nullptr, nullptr, nullptr};
    rt_period_us = 1'000'000;
    rt_budget_us = 950'000;
    struct row {
        tunable_entry* e;
        const char* text;
        int result;
        s32 period, budget;
    } rows[] = {
        {&period, "0", -22, 1'000'000, 950'000},         // a period of 0 never reaches readers
        {&period, "-5", -22, 1'000'000, 950'000},
        {&period, "900000", -22, 1'000'000, 950'000},    // below the runtime
        {&runtime, "1000001", -22, 1'000'000, 950'000},
        {&runtime, "x", -22, 1'000'000, 950'000},
        {&runtime, "-1", 0, 1'000'000, -1},               // no limit
        {&period, "4294967296", -22, 1'000'000, -1},      // does not fit
        {&period, "2147483", 0, 2147483, -1},
        {&runtime, "2000000", 0, 2147483, 2'000'000},
    };
    for (auto& r : rows) {
        EXPECT_EQ(setting_write_text(r.e, r.text), r.result) << r.text;
        EXPECT_EQ(rt_period_us, r.period) << r.text;
        EXPECT_EQ(rt_budget_us, r.budget) << r.text;
    }
    // Stored in ns through 64 bits: 2147483 us is past 2^31 ns.
    EXPECT_EQ(default_rt_bandwidth.period_ns, 2'147'483'000ull);
    EXPECT_EQ(default_rt_bandwidth.budget_ns, 2'000'000'000ull);
    EXPECT_EQ(setting_read_text(&runtime), "2000000\n");
}

// A group's runtime and period: bounded by its period, by the global ratio and by its parent.
TEST_F(TaskGroups, GroupBandwidthIsCheckedAgainstPeriodParentAndGlobal) {
    rt_settings_saved saved;
    rt_period_us = 1'000'000;
    rt_budget_us = 950'000;
    task_group_record* child = task_group_create(a);
    ASSERT_FALSE(is_err(child));
    EXPECT_EQ(rt_group_runtime_us(a), 0);
    EXPECT_EQ(rt_group_period_us(a), 1'000'000);
    EXPECT_EQ(rt_group_runtime_set(a, 2'000'000), -22);   // above its period
    EXPECT_EQ(rt_group_runtime_set(a, 960'000), -22);     // above the global ratio
    EXPECT_EQ(rt_group_runtime_set(a, 500'000), 0);
    EXPECT_EQ(rt_group_runtime_set(child, 600'000), -22); // more than its parent's part
    EXPECT_EQ(rt_group_runtime_set(child, 400'000), 0);
    EXPECT_EQ(rt_group_runtime_set(a, 300'000), -22);     // below what its child holds
    EXPECT_EQ(rt_group_period_set(a, 0), -22);
    EXPECT_EQ(rt_group_period_set(a, -1), -22);
    EXPECT_EQ(rt_group_period_set(a, 2'000'000), -22);    // its ratio would fall below its child's
    EXPECT_EQ(rt_group_runtime_set(child, 0), 0);
    EXPECT_EQ(rt_group_period_set(a, 2'000'000), 0);
    EXPECT_EQ(rt_group_period_us(a), 2'000'000);
    EXPECT_EQ(rt_group_runtime_us(a), 500'000);
    EXPECT_EQ(rt_group_runtime_set(a, -1), -22);          // unlimited exceeds the global ratio
    rt_budget_us = -1;                                     // no global limit
    EXPECT_EQ(rt_group_runtime_set(a, -1), 0);
    EXPECT_EQ(rt_group_runtime_us(a), -1);
    EXPECT_EQ(rt_group_runtime_set(&task_group_root, 5), -22);
    // Microseconds whose nanoseconds wrap 64 bits (to 384 ns here) are refused, not stored.
    EXPECT_EQ(rt_group_runtime_set(a, 18'446'744'073'709'552), -22);
    EXPECT_EQ(rt_group_runtime_set(a, 0x7fffffffffffffffll), -22);
    EXPECT_EQ(rt_group_runtime_us(a), -1);
    EXPECT_EQ(rt_group_period_set(a, 18'446'744'073'709'552), -22);
    EXPECT_EQ(rt_group_period_us(a), 2'000'000);
    // Real-time tasks may not join a group without runtime.
    t[0].task.sched_policy = sched_policy_fifo;
    EXPECT_EQ(rt_group_may_take(child, &t[0].task), 0);
    EXPECT_EQ(rt_group_may_take(a, &t[0].task), 1);
    t[0].task.sched_policy = sched_policy_normal;
    EXPECT_EQ(rt_group_may_take(child, &t[0].task), 1);
}

// Periods of hours: a five-hour runtime in a ten-hour period is half the time, so a child
// may take four of its own ten hours but not six.
TEST_F(TaskGroups, RuntimesOfHoursKeepTheirRatio) {
    rt_settings_saved saved;
    rt_period_us = 1'000'000;
    rt_budget_us = -1;
    task_group_record* child = task_group_create(a);
    ASSERT_FALSE(is_err(child));
    constexpr s64 hour_us = 3'600'000'000;
    EXPECT_EQ(rt_ratio(u64(10 * hour_us) * 1000, u64(5 * hour_us) * 1000), u64(1) << 19);
    ASSERT_EQ(rt_group_period_set(a, 10 * hour_us), 0);
    ASSERT_EQ(rt_group_runtime_set(a, 5 * hour_us), 0);
    ASSERT_EQ(rt_group_period_set(child, 10 * hour_us), 0);
    EXPECT_EQ(rt_group_runtime_set(child, 6 * hour_us), -22);
    EXPECT_EQ(rt_group_runtime_set(child, 4 * hour_us), 0);
}

TEST_F(TaskGroups, TreeWalkVisitsDownAndUpInOrder) {
    task_group_record* c1 = task_group_create(a);
    task_group_record* c2 = task_group_create(a);
    ASSERT_FALSE(is_err(c1));
    ASSERT_FALSE(is_err(c2));
    struct log {
        task_group_record* seen[16];
        char kind[16];
        int n;
    } l{};
    auto down = [](task_group_record* g, void* d) {
        auto* x = static_cast<log*>(d);
        x->seen[x->n] = g;
        x->kind[x->n++] = 'd';
        return 0;
    };
    auto up = [](task_group_record* g, void* d) {
        auto* x = static_cast<log*>(d);
        x->seen[x->n] = g;
        x->kind[x->n++] = 'u';
        return 0;
    };
    EXPECT_EQ(task_group_tree_walk(a, down, up, &l), 0);
    ASSERT_EQ(l.n, 6);
    task_group_record* want[] = {a, c1, c1, c2, c2, a};
    const char* kinds = "dduduu";
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(l.seen[i], want[i]) << i;
        EXPECT_EQ(l.kind[i], kinds[i]) << i;
    }
    // A non-zero visitor result stops the walk.
    auto stop = [](task_group_record* g, void* d) { return g == static_cast<task_group_record*>(d) ? 7 : 0; };
    EXPECT_EQ(task_group_tree_walk(&task_group_root, stop, task_group_visit_none, c1), 7);
}

}  // namespace kern
