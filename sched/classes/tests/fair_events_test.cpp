// Wake-up preemption with the hints, placement at wake-up and fork, the weighted delta, the
// minimum virtual time, settings and their scaling, and the load history.
#include <cmath>

#include "fair_fixture.h"

namespace kern {

namespace {
u64 min_v(run_queue* rq) { return rq->fair_sub.min_virtual_ns; }
}  // namespace

TEST(FairWeights, TableShapeAndInverses) {
    EXPECT_EQ(nice_weight(0), 1024u);
    for (int n = nice_min; n <= nice_max; ++n) {
        EXPECT_EQ(nice_weight_inverse(n), u32((u64(1) << 32) / nice_weight(n))) << n;
        if (n > nice_min) {
            EXPECT_LT(nice_weight(n), nice_weight(n - 1)) << n;
        }
    }
    EXPECT_GT(nice_weight(nice_max), 0u);
}

TEST(FairWeightedDelta, EdgeCases) {
    struct row {
        u32 delta, weight, rec_weight, expect;
    } rows[] = {
        {1000, 1024, 1024, 1000},
        {1000, 1024, 2048, 500},
        {1000, 0, 1024, 1},                 // weight 0 passes the delta through before scaling
        {1000, 1, 1024, 1},
        {1000, 1024, 0, 1024000},           // record weight 0: the largest inverse (about 1.0)
        {0xffffffff, 88818, 3, 0x7fffffff}, // large product: saturated, no overflow
        {10'000'000, 1024, 336, 30'476'190},
    };
    for (auto& r : rows) {
        fair_weight_record rec{r.rec_weight, 0};
        u32 got = fair_weighted_delta(r.delta, r.weight, &rec);
        if (r.expect > 1000 && r.expect != 0x7fffffff)
            EXPECT_NEAR(double(got), double(r.expect), double(r.expect) * 1e-6);
        else
            EXPECT_EQ(got, r.expect) << r.delta << " " << r.weight << " " << r.rec_weight;
    }
    fair_weight_record w0{0, 0};
    fair_weighted_delta(5, 5, &w0);
    EXPECT_EQ(w0.weight_inverse, 0xffffffffu);
    fair_weight_record w1024{1024, 0};
    fair_weighted_delta(5, 5, &w1024);
    EXPECT_EQ(w1024.weight_inverse, 1u << 22);   // the table's 2^32 / weight
}

TEST_F(FairFixture, WokenTaskFarBehindPreemptsAndBecomesNextHint) {
    // Two runnable entities are enough for the hints once the minimum slice is half the latency.
    u32 half = fair_latency_ns / 2;
    ASSERT_EQ(fair_tunables_setting_handler(&fair_setting_entries[1], 1, &half), 0);
    ASSERT_EQ(fair_latency_tasks, 2u);
    enqueue(&t[1].task);
    advance(50'000'000);
    lock();
    run_queue_clock_update(rq());
    fair_update_current(&rq()->fair_sub);
    unlock();
    t[0].task.fair.virtual_ns = min_v(rq()) - 40'000'000;   // slept long ago
    t[0].task.run_state = task_state_interruptible;
    EXPECT_EQ(task_try_wake(&t[0].task, 3, 0), 1);
    EXPECT_TRUE(resched_marked(&cur.task));
    EXPECT_EQ(rq()->fair_sub.next_buddy, &t[0].task.fair);
    EXPECT_EQ(rq()->fair_sub.last_buddy, &cur.task.fair);
    reschedule();
    EXPECT_EQ(running(), &t[0].task);
    EXPECT_EQ(rq()->fair_sub.next_buddy, nullptr);
}

TEST_F(FairFixture, WokenTaskWithinGranularityDoesNotPreempt) {
    advance(500'000);   // cur ran 0.5 ms: less than the granularity ahead of a fresh waker
    lock();
    run_queue_clock_update(rq());
    fair_update_current(&rq()->fair_sub);
    unlock();
    t[0].task.fair.virtual_ns = cur.task.fair.virtual_ns;   // short sleep: keeps its time
    t[0].task.run_state = task_state_interruptible;
    task_try_wake(&t[0].task, 3, 0);
    EXPECT_FALSE(resched_marked(&cur.task));
}

TEST_F(FairFixture, BatchWakerNeverPreemptsNormalWakerPreemptsIdlePolicy) {
    advance(50'000'000);
    t[0].task.sched_policy = sched_policy_batch;
    t[0].task.fair.virtual_ns = min_v(rq()) - 40'000'000;
    t[0].task.run_state = task_state_interruptible;
    task_try_wake(&t[0].task, 3, 0);
    EXPECT_FALSE(resched_marked(&cur.task));

    cur.task.sched_policy = sched_policy_idle;   // now the running task has the idle policy
    t[1].task.fair.virtual_ns = cur.task.fair.virtual_ns + 1'000'000'000;  // far ahead: no test applies
    t[1].task.run_state = task_state_interruptible;
    task_try_wake(&t[1].task, 3, 0);
    EXPECT_TRUE(resched_marked(&cur.task));
}

TEST_F(FairFixture, WakePlacementLongAndShortSleepers) {
    scheduler_feature_bits |= 1u << sched_feat_half_sleeper_credit;
    advance(30'000'000);
    tick(0);
    u64 m = min_v(rq());
    t[0].task.fair.virtual_ns = m - 100ull * fair_latency_ns;   // long sleep
    t[0].task.run_state = task_state_interruptible;
    task_try_wake(&t[0].task, 3, 0);
    EXPECT_EQ(t[0].task.fair.virtual_ns, m - fair_latency_ns / 2);
    EXPECT_EQ(s64(t[0].task.fair.stats[6]), 0);   // sleep stamp cleared

    scheduler_feature_bits &= ~(1u << sched_feat_half_sleeper_credit);
    t[1].task.fair.virtual_ns = m - fair_latency_ns * 5;
    t[1].task.run_state = task_state_interruptible;
    task_try_wake(&t[1].task, 3, 0);
    EXPECT_EQ(t[1].task.fair.virtual_ns, m - fair_latency_ns);   // the whole credit

    t[2].task.fair.virtual_ns = m - 1000;   // short sleep keeps its own time
    t[2].task.run_state = task_state_interruptible;
    task_try_wake(&t[2].task, 3, 0);
    EXPECT_EQ(t[2].task.fair.virtual_ns, m - 1000);
}

TEST_F(FairFixture, SleepAndWakeThroughTheClassKeepsAbsoluteTime) {
    enqueue(&t[0].task);
    tick(3'000'000);   // within cur's 4 ms share
    ASSERT_EQ(running(), &cur.task);
    sleep_running(task_state_interruptible);   // cur sleeps, t[0] runs
    EXPECT_EQ(running(), &t[0].task);
    u64 slept_at = cur.task.fair.virtual_ns;
    EXPECT_NE(cur.task.fair.stats[6], 0u);
    tick(1'000'000);
    task_try_wake(&cur.task, 3, 0);
    EXPECT_EQ(cur.task.fair.virtual_ns, slept_at);   // brief sleep: its own time back
}

TEST_F(FairFixture, ForkPlacementWithDebitAndChildFirst) {
    scheduler_feature_bits |= 1u << sched_feat_new_task_debit;
    tick(3'000'000);
    host_task& child = t[3];
    child.task.fair.virtual_ns = 0;
    fair_sched_class.fork_hook(&child.task);
    u64 m = min_v(rq());
    u64 vslice = fair_virtual_delta(fair_slice(rq()->fair_sub.entity_count, &child.task.fair), &child.task.fair);
    s64 expect_rel = s64(cur.task.fair.virtual_ns - m) > s64(vslice) ? s64(cur.task.fair.virtual_ns - m) : s64(vslice);
    EXPECT_EQ(s64(child.task.fair.virtual_ns), expect_rel);   // in transit: relative to the minimum
    EXPECT_FALSE(resched_marked(&cur.task));
    task_wake_new(&child.task);
    EXPECT_EQ(child.task.fair.virtual_ns, m + u64(expect_rel));

    fair_child_first = 1;
    u64 parent_v = cur.task.fair.virtual_ns;
    t[4].task.fair.virtual_ns = 0;
    fair_sched_class.fork_hook(&t[4].task);
    fair_child_first = 0;
    EXPECT_TRUE(resched_marked(&cur.task));
    EXPECT_EQ(t[4].task.fair.virtual_ns + min_v(rq()), parent_v);   // swapped, not recomputed
    EXPECT_GT(s64(cur.task.fair.virtual_ns - parent_v), 0);
}

// A parent that ran far past a waiting task without a preemption point forks; the waiting task
// runs and sleeps before the child is first queued, so the minimum jumps up to the parent.
// The child still lands beside its parent and its later sibling, not the whole lead beyond.
TEST_F(FairFixture, ForkedChildLandsBesideItsParentAfterTheMinimumJumps) {
    scheduler_feature_bits |= 1u << sched_feat_new_task_debit;
    t[0].task.fair.virtual_ns = 0;   // in transit: lands at the minimum
    enqueue(&t[0].task);
    advance(500'000'000);            // the parent runs on, the tick never switches
    lock();
    run_queue_clock_update(rq());
    fair_update_current(&rq()->fair_sub);
    unlock();
    ASSERT_GT(s64(cur.task.fair.virtual_ns - min_v(rq())), 400'000'000);

    host_task& child = t[1];
    child.task.fair.virtual_ns = 0;
    fair_sched_class.fork_hook(&child.task);
    reschedule();                     // the fork's preemption point: the waiting task runs
    ASSERT_EQ(running(), &t[0].task);
    tick(1'000'000);
    sleep_running(task_state_interruptible);
    ASSERT_EQ(running(), &cur.task);
    EXPECT_EQ(min_v(rq()), cur.task.fair.virtual_ns);   // the minimum jumped up to the parent
    task_wake_new(&child.task);

    host_task& sibling = t[2];
    sibling.task.fair.virtual_ns = 0;
    fair_sched_class.fork_hook(&sibling.task);
    task_wake_new(&sibling.task);

    s64 lead = s64(child.task.fair.virtual_ns - cur.task.fair.virtual_ns);
    EXPECT_GE(lead, 0);
    EXPECT_LE(lead, s64(fair_latency_ns));
    s64 apart = s64(child.task.fair.virtual_ns - sibling.task.fair.virtual_ns);
    EXPECT_LE(apart < 0 ? -apart : apart, s64(fair_latency_ns));
}

TEST_F(FairFixture, MinimumNeverMovesBackAndIgnoresTheLeavingCurrent) {
    u64 m0 = min_v(rq());
    EXPECT_EQ(m0, fair_min_virtual_start);   // starts 2^20 ns below the wrap
    // Run past the wrap point: the minimum keeps rising through it.
    for (int i = 0; i < 5; ++i) tick(1'000'000);
    EXPECT_GT(s64(min_v(rq()) - m0), 4'000'000);
    EXPECT_LT(min_v(rq()), m0);   // wrapped
    // The running task leaves for another CPU: its relative time must not drag the minimum.
    u64 m1 = min_v(rq());
    lock();
    task_dequeue(rq(), &cur.task, 0);
    unlock();
    EXPECT_EQ(min_v(rq()), m1);
    EXPECT_EQ(rq()->fair_sub.min_virtual_copy, m1);
    lock();
    task_enqueue(rq(), &cur.task, 0);
    unlock();
    // A lone entity behind the minimum does not pull it back.
    t[0].task.fair.virtual_ns = u64(-s64(10'000'000));
    enqueue(&t[0].task);
    tick(1'000'000);
    EXPECT_EQ(s64(min_v(rq()) - m1) >= 0, true);
}

TEST_F(FairFixture, EqualTimesPickedInInsertionOrder) {
    for (int i = 0; i < 3; ++i) {
        t[i].task.fair.virtual_ns = 5'000'000;
        enqueue(&t[i].task);
    }
    cur.task.fair.virtual_ns += 100'000'000;   // cur out of the way
    for (int i = 0; i < 3; ++i) {
        lock();
        task_record* p = rq()->fair_sub.leftmost ? fair_task_of(fair_first_entity(&rq()->fair_sub)) : nullptr;
        unlock();
        EXPECT_EQ(p, &t[i].task);
        lock();
        task_dequeue(rq(), p, dequeue_sleep);
        unlock();
    }
}

TEST_F(FairFixture, SlicePeriodStretchesPastLatencyTasks) {
    fair_entity probe{};
    probe.weight = 1024;
    probe.queue = &rq()->fair_sub;
    rq()->fair_sub.weight = 1024 * (fair_latency_tasks - 1);
    rq()->fair_sub.weight_inverse = 0;
    EXPECT_NEAR(double(fair_slice(fair_latency_tasks - 1, &probe)), fair_latency_ns / fair_latency_tasks, 4);
    rq()->fair_sub.weight = 1024 * fair_latency_tasks;
    rq()->fair_sub.weight_inverse = 0;
    EXPECT_NEAR(double(fair_slice(fair_latency_tasks, &probe)), fair_min_slice_ns, 4);
    rq()->fair_sub.weight = 0;
    EXPECT_EQ(fair_class_slice_length(rq(), &cur.task), 0u);
}

TEST_F(FairFixture, SettingsScaleWithOnlineCpus) {
    struct row {
        u32 scaling, online, factor;
    } rows[] = {{fair_scaling_none, 0xf, 1}, {fair_scaling_log, 0x1, 1}, {fair_scaling_log, 0x3, 2},
                {fair_scaling_log, 0x7, 2},   {fair_scaling_log, 0xf, 3}, {fair_scaling_linear, 0xf, 4},
                {fair_scaling_linear, 0x5, 2}};
    u32 saved = fair_tunable_scaling;
    for (auto& r : rows) {
        fair_tunable_scaling = r.scaling;
        cpu_online_word = r.online;
        fair_class_queue_online(rq());
        EXPECT_EQ(fair_latency_ns, r.factor * fair_latency_base_ns);
        EXPECT_EQ(fair_min_slice_ns, r.factor * fair_min_slice_base_ns);
        EXPECT_EQ(fair_wakeup_gran_ns, r.factor * fair_wakeup_gran_base_ns);
    }
    fair_tunable_scaling = saved;
}

TEST_F(FairFixture, SettingWritesCheckedAndDerived) {
    cpu_online_word = 0xf;   // factor 3 with logarithmic scaling
    fair_tunables_update();
    u32 lat = fair_latency_ns, base = fair_latency_base_ns, tasks = fair_latency_tasks;
    u32 v = 0;
    EXPECT_EQ(fair_tunables_setting_handler(&fair_setting_entries[1], 1, &v), -einval);   // zero slice
    v = 2'000'000'000;
    EXPECT_EQ(fair_tunables_setting_handler(&fair_setting_entries[0], 1, &v), -einval);
    EXPECT_EQ(fair_latency_ns, lat);
    EXPECT_EQ(fair_latency_base_ns, base);
    EXPECT_EQ(fair_latency_tasks, tasks);
    v = 9'000'000;
    EXPECT_EQ(fair_tunables_setting_handler(&fair_setting_entries[1], 1, &v), 0);   // min slice 9 ms
    EXPECT_EQ(fair_min_slice_base_ns, 3'000'000u);
    EXPECT_EQ(fair_latency_tasks, (fair_latency_ns + 9'000'000 - 1) / 9'000'000);
    u32 back = 0;
    EXPECT_EQ(fair_tunables_setting_handler(&fair_setting_entries[1], 0, &back), 0);
    EXPECT_EQ(back, 9'000'000u);
}

TEST(LoadHistory, DecayAndBlend) {
    EXPECT_EQ(load_decay_zero_after[1], 8u);
    EXPECT_EQ(load_decay_zero_after[4], 128u);
    EXPECT_EQ(load_history_decay(1024, 2, 1), 256u);   // entry 1 halves per tick
    EXPECT_EQ(load_history_decay(1024, 8, 1), 0u);
    // factor[i][j] = floor(128 x ((2^i - 1) / 2^i)^(2^j)), here in floating point.
    for (int i = 1; i < load_history_len; ++i)
        for (int j = 0; j < 8; ++j)
            EXPECT_EQ(load_decay_factor[i][j], u8(std::floor(128 * std::pow(1.0 - std::ldexp(1.0, -i), std::ldexp(1.0, j)))))
                << i << " " << j;
    // 31 missed ticks of entry 2: the factors 96, 72, 40, 12 and 1 applied from the lowest bit.
    EXPECT_EQ(load_history_decay(1u << 20, 31, 2), 101u);
    EXPECT_EQ(load_history_decay(1024, 32, 2), 0u);
    EXPECT_NE(load_history_decay(1u << 24, 127, 4), 0u);
    EXPECT_EQ(load_history_decay(1024, 128, 4), 0u);
    EXPECT_EQ(load_decay_factor[2][0], 96u);   // 128 x 3/4

    static run_queue q{};
    q.queue_weight[0] = 1024;
    u64 start = tick_count_read();
    q.load_history_tick = u32(start);
    for (int i = 0; i < 200; ++i) {
        tick_count_advance(1);
        load_history_update(&q);
    }
    for (int i = 0; i < load_history_len; ++i) EXPECT_EQ(q.load_history[i], 1024u) << i;   // reaches it exactly
    q.queue_weight[0] = 0;
    tick_count_advance(3);   // two ticks missed, then this one
    load_history_update(&q);
    EXPECT_EQ(q.load_history[1], (1024u >> 2) / 2);
}

}  // namespace kern
