// The real-time class on host run queues: the priority map at every level with racing
// writers and readers, the queue bookkeeping under random enqueue and dequeue checked by an
// invariant walk, throttling and the period timer on a fake clock, and push and pull.
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "sched/classes/rt.h"
#include "base/preempt.h"
#include "irq_time/time/timekeeping.h"
#include "memory/host/testing/fake_node.h"
#include "sched/classes/policy.h"
#include "sched/classes/rt_prio_map.h"
#include "sched/core/tick.h"
#include "sched/tests/sched_fixture.h"

namespace kern {
namespace {

// ---- the map ----

TEST(rt_prio_map_test, set_and_find_at_every_level) {
    rt_prio_map map;
    rt_priority_map_init(&map);
    task_record t{};
    t.allowed_cpus.bits = 0xf;
    // CPU 1 at every priority in turn, the others above every task.
    for (int cpu : {0, 2, 3}) rt_priority_map_set(&map, cpu, 0);
    for (int p = -1; p <= 140; ++p) {
        if (p > 99 && p < 100) continue;
        rt_priority_map_set(&map, 1, p);
        rt_priority_map_set(&map, 1, p);   // twice: no change
        int level = rt_prio_level(p);
        int counted = 0;
        for (auto& l : map.levels) counted += l.count;
        EXPECT_EQ(counted, level == -1 ? 3 : 4);
        for (int tp : {0, 1, 2, 50, 99, 120, 140}) {
            t.priority = tp;
            cpu_mask m{};
            int tl = rt_prio_level(tp);
            bool expect = tl <= 99 && level != -1 && level < tl && level != rt_prio_level(0);
            EXPECT_EQ(rt_priority_map_find(&map, &t, &m), expect ? 1 : 0) << p << " " << tp;
            if (expect) {
                EXPECT_EQ(m.bits, 2u);
            }
        }
    }
    // Allowed CPUs that miss the level are not found.
    rt_priority_map_set(&map, 1, 120);
    t.priority = 10;
    t.allowed_cpus.bits = 0xd;
    EXPECT_EQ(rt_priority_map_find(&map, &t, nullptr), 0);
}

TEST(rt_prio_map_test, racing_writers_keep_every_cpu_at_one_level) {
    rt_prio_map map;
    rt_priority_map_init(&map);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int cpu = 0; cpu < 4; ++cpu)
        writers.emplace_back([&, cpu] {
            std::mt19937 rng{unsigned(cpu)};
            for (int i = 0; i < 20000; ++i) rt_priority_map_set(&map, cpu, int(rng() % 100));
        });
    std::thread reader([&] {
        task_record t{};
        t.allowed_cpus.bits = 0xf;
        t.priority = 2;
        while (!stop.load()) {
            cpu_mask m{};
            if (rt_priority_map_find(&map, &t, &m)) {
                EXPECT_NE(m.bits & 0xf, 0u);
            }
        }
    });
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();
    for (int i = 0; i < rt_prio_map_levels; ++i) {
        u32 expect = 0;
        for (int cpu = 0; cpu < 4; ++cpu)
            if (map.cpu_level[cpu] == i) expect |= 1u << cpu;
        EXPECT_EQ(map.levels[i].mask, expect);
        EXPECT_EQ(map.levels[i].count, __builtin_popcount(expect));
    }
}

// ---- the queue ----

class rt_queue_test : public SchedFixture {
protected:
    s32 saved_budget = rt_budget_us;
    u32 saved_features = scheduler_feature_bits;

    void SetUp() override {
        fake_cpus_setup();
        SchedFixture::SetUp();
        for (auto& h : t) {
            prio_list_node_init(&h.task.pushable_node, 140);
            h.task.allowed_cpus.bits = 0x3;
            h.task.rt.allowed_count = 2;
            h.task.rt.queue = &rq()->rt_sub;
        }
        precise_cpu_base_init(0);  // the period timer's clock and queue
    }
    void TearDown() override {
        rt_budget_us = saved_budget;
        scheduler_feature_bits = saved_features;
        if (default_rt_bandwidth.period_timer.base) timer_off(&default_rt_bandwidth.period_timer);
        default_rt_bandwidth.timer_active = 0;
        precise_cpu_base_init(0);
        SchedFixture::TearDown();
    }
    // Without a preemption point: the fake tasks here cannot be switched to.
    static void timer_off(precise_timer* timer) {
        preempt_disable();
        precise_timer_cancel(timer);
        preempt_enable_no_resched();
    }
    void make_rt(task_record* x, int prio) {
        x->priority = x->normal_priority = prio;
        x->sched_policy = sched_policy_fifo;
        x->realtime_priority = u32(99 - prio);
        x->class_ops = &rt_sched_class;
    }
    void dequeue(task_record* x) {
        lock();
        task_dequeue(rq(), x, 0);
        x->queued = 0;
        unlock();
    }
    // Everything the bookkeeping promises, recomputed from the lists.
    void check_invariants() {
        rt_queue* q = &rq()->rt_sub;
        u32 n = 0, migr = 0, boosted = 0;
        int top = 100;
        for (int p = 0; p < 100; ++p) {
            bool bit = q->active_bits[p / 32] & (1u << (p % 32));
            EXPECT_EQ(bit, !list_empty(&q->active_lists[p])) << p;
            list_for_each_entry(e, &q->active_lists[p], rt_entity, list_link) {
                task_record* x = container_of(e, task_record, rt);
                EXPECT_EQ(x->priority, p);
                ++n;
                if (x->rt.allowed_count > 1) ++migr;
                if (x->priority != x->normal_priority) ++boosted;
                if (top == 100) top = p;
            }
        }
        EXPECT_TRUE(q->active_bits[3] & (1u << 4));   // the search stop
        EXPECT_EQ(q->queued_count, n);
        EXPECT_EQ(q->task_total, n);
        EXPECT_EQ(q->migratory_count, migr);
        EXPECT_EQ(q->boosted_count, boosted);
        EXPECT_EQ(q->top_prio, top);
        EXPECT_EQ(q->overload_marked, migr > 0 && n > 1 ? 1u : 0u);
        EXPECT_EQ(bool(default_partition_root.rt_overload_mask & 1), bool(q->overload_marked));
        EXPECT_EQ(default_partition_root.prio_map.cpu_level[0], rt_prio_level(top));
        // The pushable list: priority order, first priority in next_prio.
        int last = -1;
        int first = 100;
        for (prio_list_node* pn = prio_list_empty(&q->pushable_list) ? nullptr : prio_list_first(&q->pushable_list); pn;
             pn = prio_list_next(&q->pushable_list, pn)) {
            EXPECT_GE(pn->prio, last);
            last = pn->prio;
            if (first == 100) first = pn->prio;
        }
        EXPECT_EQ(q->next_prio, first);
    }
};

TEST_F(rt_queue_test, random_enqueue_and_dequeue_keep_the_bookkeeping) {
    std::mt19937 rng(7);
    bool queued[spare] = {};
    for (int step = 0; step < 3000; ++step) {
        int i = int(rng() % spare);
        task_record* x = &t[i].task;
        if (queued[i]) {
            dequeue(x);
        } else {
            make_rt(x, int(rng() % 4) * 25 + int(rng() % 3));
            x->rt.allowed_count = rng() % 3 ? 2 : 1;
            if (rng() % 5 == 0) x->normal_priority = 120;   // boosted
            enqueue(x, rng() % 2 ? enqueue_head : 0);
        }
        queued[i] = !queued[i];
        check_invariants();
        if (HasFailure()) return;
    }
}

TEST_F(rt_queue_test, pick_takes_the_most_urgent_in_arrival_order_and_a_lowered_task_leads) {
    make_rt(&t[0].task, 10);
    make_rt(&t[1].task, 10);
    make_rt(&t[2].task, 5);
    enqueue(&t[0].task);
    enqueue(&t[1].task);
    EXPECT_EQ(pick(), &t[0].task);
    enqueue(&t[2].task);
    EXPECT_EQ(pick(), &t[2].task);
    // Inheritance that makes it less urgent puts it at the head of its new list.
    task_priority_inherit(&t[2].task, 10);
    EXPECT_EQ(pick(), &t[2].task);
    check_invariants();
    // And one made more urgent joins the tail of its list.
    task_priority_inherit(&t[1].task, 5);
    task_priority_inherit(&t[0].task, 5);
    EXPECT_EQ(pick(), &t[1].task);
    check_invariants();
}

TEST_F(rt_queue_test, round_robin_rotates_after_ten_ticks_and_a_lone_task_keeps_running) {
    for (int i : {0, 1}) {
        make_rt(&t[i].task, 20);
        t[i].task.sched_policy = sched_policy_rr;
        t[i].task.rt.slice_ticks = rt_slice_ticks;
        enqueue(&t[i].task);
    }
    rt_budget_us = -1;
    run_queue* r = rq();
    r->active_task = &t[0].task;
    lock();
    for (int i = 0; i < 9; ++i) rt_sched_class.tick_hook(r, &t[0].task, 1);
    EXPECT_FALSE(thread_flag_test(t[0].stack, tif_need_resched));
    rt_sched_class.tick_hook(r, &t[0].task, 1);
    unlock();
    EXPECT_TRUE(thread_flag_test(t[0].stack, tif_need_resched));
    EXPECT_EQ(t[0].task.rt.slice_ticks, rt_slice_ticks);
    EXPECT_EQ(pick(), &t[1].task);
    // Alone at its priority it runs on with a fresh slice.
    thread_flag_clear(t[1].stack, tif_need_resched);
    dequeue(&t[0].task);
    r->active_task = &t[1].task;
    lock();
    for (int i = 0; i < 10; ++i) rt_sched_class.tick_hook(r, &t[1].task, 1);
    unlock();
    EXPECT_FALSE(thread_flag_test(t[1].stack, tif_need_resched));
    EXPECT_EQ(t[1].task.rt.slice_ticks, rt_slice_ticks);
    r->active_task = &cur.task;
}

TEST_F(rt_queue_test, allowed_cpus_changes_keep_pushable_and_migratory_bookkeeping) {
    make_rt(&t[0].task, 10);
    make_rt(&t[1].task, 20);
    enqueue(&t[0].task);
    enqueue(&t[1].task);
    rt_queue* q = &rq()->rt_sub;
    EXPECT_EQ(q->migratory_count, 2u);
    cpu_mask same{0x5};
    rt_class_allowed_cpus_changed(&t[0].task, &same);   // two CPUs again: nothing changes
    EXPECT_EQ(q->migratory_count, 2u);
    cpu_mask one{0x1};
    rt_class_allowed_cpus_changed(&t[0].task, &one);
    t[0].task.rt.allowed_count = 1;   // stored by the caller
    t[0].task.allowed_cpus = one;
    EXPECT_EQ(q->migratory_count, 1u);
    EXPECT_EQ(q->next_prio, 20);      // off the pushable list
    check_invariants();
    rt_class_allowed_cpus_changed(&t[1].task, &one);
    t[1].task.rt.allowed_count = 1;
    t[1].task.allowed_cpus = one;
    EXPECT_EQ(q->overload_marked, 0u);
    check_invariants();
}

// ---- throttling ----

TEST_F(rt_queue_test, budget_throttles_until_the_period_timer_refills_it) {
    rt_queue* q = &rq()->rt_sub;
    const u64 ms = 1'000'000;
    struct {
        const char* what;
        u64 budget_ns;   // the queue's budget; the period is 1000 ms
        u64 run_ns;
        bool boosted;
        bool throttled, runs;
    } rows[] = {
        {"within the budget", 950 * ms, 900 * ms, false, false, true},
        {"past the budget", 950 * ms, 951 * ms, false, true, false},
        {"budget of a whole period", 1000 * ms, 1500 * ms, false, false, true},
        {"unlimited", rt_budget_unlimited, 5000 * ms, false, false, true},
        {"boosted keeps running", 950 * ms, 951 * ms, true, true, true},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.what);
        make_rt(&t[0].task, 10);
        if (row.boosted) t[0].task.normal_priority = 120;
        enqueue(&t[0].task);
        rq()->active_task = &t[0].task;
        q->budget_ns = row.budget_ns;
        q->used_ns = 0;
        q->throttled = 0;
        t[0].task.fair.run_start_ns = rq()->task_clock_ns;
        rq()->task_clock_ns += row.run_ns;
        lock();
        rt_update_current(rq());
        unlock();
        EXPECT_EQ(q->throttled != 0, row.throttled);
        EXPECT_EQ(pick() == &t[0].task, row.runs);
        EXPECT_EQ(thread_flag_test(t[0].stack, tif_need_resched), !row.runs);
        thread_flag_clear(t[0].stack, tif_need_resched);
        rq()->active_task = &cur.task;
        dequeue(&t[0].task);
        q->throttled = 0;
    }
}

TEST_F(rt_queue_test, period_timer_takes_back_whole_budgets_and_stops_when_idle) {
    rt_queue* q = &rq()->rt_sub;
    const u64 ms = 1'000'000;
    rt_budget_record* b = &default_rt_bandwidth;
    rt_budget_record_init(b, 1000 * ms, 950 * ms);
    rq()->active_task = &t[5].task;   // a fair task that is not this host thread
    make_rt(&t[0].task, 10);
    enqueue(&t[0].task);   // starts the timer, one period ahead at most
    EXPECT_EQ(b->timer_active, 1u);
    precise_timer* timer = &b->period_timer;
    EXPECT_TRUE(precise_timer_queued(timer));
    const s64 e0 = timer->expiry_ns, period = s64(1000 * ms);
    EXPECT_GT(e0, mono_time_ns());
    EXPECT_LE(e0, mono_time_ns() + period);
    EXPECT_EQ(e0 % period, 0);
    // A second enqueue while it runs leaves it as it is.
    make_rt(&t[1].task, 12);
    enqueue(&t[1].task);
    EXPECT_EQ(timer->expiry_ns, e0);
    dequeue(&t[1].task);
    timer_off(timer);  // as the interrupt takes it off its queue to run it
    q->budget_ns = 950 * ms;
    q->used_ns = 2900 * ms;
    q->throttled = 1;
    EXPECT_NE(pick(), &t[0].task);
    // Two periods passed: 2 x 950 ms come back, still throttled (1000 ms > 950 ms).
    EXPECT_EQ(rt_budget_period_run(b, e0 + period), 1);
    EXPECT_EQ(q->used_ns, 1000 * ms);
    EXPECT_EQ(q->throttled, 1u);
    EXPECT_EQ(timer->expiry_ns, e0 + 2 * period);
    // The next period lifts it and the queued task preempts the fair one.
    EXPECT_EQ(rt_budget_period_run(b, e0 + 2 * period), 1);
    EXPECT_EQ(q->used_ns, 50 * ms);
    EXPECT_EQ(q->throttled, 0u);
    EXPECT_TRUE(thread_flag_test(t[5].stack, tif_need_resched));
    EXPECT_EQ(pick(), &t[0].task);
    // Many overruns never drive the used time below 0; with nothing queued and nothing used
    // the timer stops.
    dequeue(&t[0].task);
    EXPECT_EQ(rt_budget_period_run(b, e0 + 99 * period), 0);
    EXPECT_EQ(q->used_ns, 0u);
    EXPECT_EQ(b->timer_active, 0u);
    // A stopped timer starts again with the next enqueue, however recently it stopped.
    enqueue(&t[0].task);
    EXPECT_EQ(b->timer_active, 1u);
    EXPECT_TRUE(precise_timer_queued(timer));
    EXPECT_GT(timer->expiry_ns, mono_time_ns());
    dequeue(&t[0].task);
    rq()->active_task = &cur.task;
}

// A period timer whose callback runs but has not re-queued it is armed again, one whole period
// past its clock's now; a queued one is left alone.
TEST_F(rt_queue_test, period_timer_keep_running_rearms_a_timer_whose_callback_runs) {
    precise_timer t;
    precise_timer_init(&t, clock_id_monotonic, precise_mode_rel);
    t.routine = [](precise_timer*) { return precise_done; };
    const s64 period = 1'000'000'000;
    preempt_disable();
    t.state = precise_state_running;  // as inside its callback
    s64 now = mono_time_ns();
    period_timer_keep_running(&t, period);
    EXPECT_TRUE(precise_timer_queued(&t));
    EXPECT_GT(t.expiry_ns, now);
    EXPECT_LE(t.expiry_ns, now + period + 10'000'000);
    s64 e = t.expiry_ns;
    period_timer_keep_running(&t, period);
    EXPECT_EQ(t.expiry_ns, e);
    t.state &= ~precise_state_running;
    precise_timer_cancel(&t);
    preempt_enable_no_resched();
}

TEST_F(rt_queue_test, borrowing_takes_spare_budget_from_the_other_cpus) {
    const u64 ms = 1'000'000;
    run_queue* other = cpu_run_queue(1);
    std::memset(other, 0, sizeof(run_queue));
    run_queue_init(1, nullptr);
    rt_budget_record_init(&default_rt_bandwidth, 1000 * ms, 950 * ms);
    rt_queue* q = &rq()->rt_sub;
    q->budget_ns = 950 * ms;
    other->rt_sub.budget_ns = 950 * ms;
    other->rt_sub.used_ns = 150 * ms;
    q->used_ns = 960 * ms;
    scheduler_feature_bits |= 1u << sched_feat_rt_borrow;
    {
        spinlock_guard g(q->budget_lock);
        EXPECT_EQ(rt_budget_exceeded(q), 0);
    }
    // Spare 800 ms over 2 CPUs gives 400 ms, cut to what fills the period.
    EXPECT_EQ(q->budget_ns, 1000 * ms);
    EXPECT_EQ(other->rt_sub.budget_ns, 900 * ms);
    EXPECT_EQ(q->throttled, 0u);
    cpu_online_word &= ~2u;
    default_partition_root.cpu_span &= ~2u;
    rt_priority_map_set(&default_partition_root.prio_map, 1, -1);
}

// ---- push and pull ----

class rt_spread_test : public rt_queue_test {
protected:
    host_task cur1, idle1;
    void SetUp() override {
        rt_queue_test::SetUp();
        make(idle1, &idle_sched_class, 140);
        make(cur1, &fair_sched_class, 120);
        std::memset(cpu_run_queue(1), 0, sizeof(run_queue));
        run_queue_init(1, &idle1.task);
        cpu_run_queue(1)->active_task = &cur1.task;
        cur1.task.stack->cpu_number = 1;
        rt_budget_us = -1;
    }
    void TearDown() override {
        cpu_online_word &= ~2u;
        default_partition_root.cpu_span &= ~2u;
        rt_priority_map_set(&default_partition_root.prio_map, 1, -1);
        std::free(idle1.stack);
        std::free(cur1.stack);
        rt_queue_test::TearDown();
    }
};

TEST_F(rt_spread_test, push_sends_the_surplus_to_a_cpu_running_less_urgent_work) {
    make_rt(&t[0].task, 10);
    make_rt(&t[1].task, 20);
    make_rt(&t[2].task, 30);
    t[2].task.rt.allowed_count = 1;
    t[2].task.allowed_cpus.bits = 1;
    for (int i : {0, 1, 2}) enqueue(&t[i].task);
    rq()->active_task = &t[0].task;
    lock();
    rt_pushable_remove(rq(), &t[0].task);
    EXPECT_EQ(rq()->rt_sub.overload_marked, 1u);
    EXPECT_EQ(rt_push_task(rq()), 1);
    EXPECT_EQ(rt_push_task(rq()), 0);   // the rest may not leave CPU 0
    unlock();
    EXPECT_EQ(task_cpu(&t[1].task), 1);
    EXPECT_EQ(cpu_run_queue(1)->rt_sub.top_prio, 20);
    EXPECT_TRUE(thread_flag_test(cur1.stack, tif_need_resched));
    EXPECT_EQ(default_partition_root.prio_map.cpu_level[1], rt_prio_level(20));
    rq()->active_task = &cur.task;
}

TEST_F(rt_spread_test, pull_takes_a_waiting_task_but_leaves_one_about_to_run) {
    run_queue* src = cpu_run_queue(1);
    for (int i : {0, 1}) t[i].task.stack->cpu_number = 1;
    make_rt(&t[0].task, 40);
    make_rt(&t[1].task, 10);
    spinlock_raw_acquire(&src->lock);
    src->active_task = &t[0].task;
    task_enqueue(src, &t[0].task, 0);
    t[0].task.queued = 1;
    rt_pushable_remove(src, &t[0].task);
    task_enqueue(src, &t[1].task, 0);
    t[1].task.queued = 1;
    spinlock_raw_release(&src->lock);
    // The waiting task is more urgent than the running one there: it will run soon, stays.
    lock();
    EXPECT_EQ(rt_pull_tasks(rq()), 0);
    unlock();
    EXPECT_EQ(task_cpu(&t[1].task), 1);
    // Once it is less urgent than the running one, it moves here.
    spinlock_raw_acquire(&src->lock);
    task_dequeue(src, &t[1].task, 0);
    t[1].task.priority = t[1].task.normal_priority = 50;
    task_enqueue(src, &t[1].task, 0);
    spinlock_raw_release(&src->lock);
    lock();
    EXPECT_EQ(rt_pull_tasks(rq()), 1);
    unlock();
    EXPECT_EQ(task_cpu(&t[1].task), 0);
    EXPECT_EQ(rq()->rt_sub.top_prio, 50);
    src->active_task = &cur1.task;
}

TEST_F(rt_spread_test, lowest_cpu_is_never_found_for_the_two_most_urgent_or_a_bound_task) {
    make_rt(&t[0].task, 0);
    EXPECT_EQ(rt_lowest_rq_find(&t[0].task), -1);
    make_rt(&t[0].task, 1);
    EXPECT_EQ(rt_lowest_rq_find(&t[0].task), -1);
    make_rt(&t[0].task, 2);
    EXPECT_GE(rt_lowest_rq_find(&t[0].task), 0);
    t[0].task.rt.allowed_count = 1;
    EXPECT_EQ(rt_lowest_rq_find(&t[0].task), -1);
}

}  // namespace
}  // namespace kern
