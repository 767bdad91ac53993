// Read-copy-update on four simulated CPUs: callbacks never run before a full grace period or
// while a section that was open at their queueing is still open, whatever the order of ticks,
// switches, preemptions and idle periods; preempted readers hold exactly the grace periods they
// must; idle and offline CPUs are found by forcing; the batch limit, the settings, the stall
// timing and the idle counter's parity.
#include "core/log/warn.h"
#include "sched/rcu/tests/rcu_sim.h"
#include "sched/rcu/rcu_trace.h"

#include <set>
#include <string>
#include <vector>

namespace kern {
namespace {

struct probe {
    rcu_callback_head head;
    u32 gp_at_queue;
    std::vector<std::pair<task_record*, u32>> open_at_queue;  // (task, section number)
    bool ran = false;
};

class rcu_order : public rcu_sim {
protected:
    // The number of each task's open outermost section (0: none).
    static inline std::vector<std::pair<task_record*, u32>> open_sections;
    static inline u32 section_counter;
    static inline int violations;

    static u32 open_number(task_record* t) {
        for (auto& [task, n] : open_sections)
            if (task == t) return n;
        return 0;
    }
    static void check(rcu_callback_head* h) {
        auto* p = container_of(h, probe, head);
        p->ran = true;
        if (s32(rcu_completed_batch_count() - p->gp_at_queue) < 1) violations++;
        for (auto& [t, n] : p->open_at_queue)
            if (open_number(t) == n) violations++;
    }
    void enter(int c) {
        task_record* t = current(c);
        if (t->rcu_read_nesting == 0) {
            open_sections.push_back({t, ++section_counter});
        }
        reader_enter(c);
    }
    void exit(int c) {
        task_record* t = current(c);
        reader_exit(c);
        if (t->rcu_read_nesting == 0)
            for (auto it = open_sections.begin(); it != open_sections.end(); ++it)
                if (it->first == t) {
                    open_sections.erase(it);
                    break;
                }
    }
    void queue(int c, probe* p) {
        on(c);
        p->gp_at_queue = rcu_preempt_state.gp_number;
        p->open_at_queue = open_sections;
        rcu_defer_call(&p->head, check);
    }
};

TEST_F(rcu_order, callbacks_wait_for_every_section_open_at_their_queueing) {
    u64 reports = report_id;
    u32 seed = 12345;
    auto rnd = [&seed](u32 n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    open_sections.clear();
    section_counter = 0;
    violations = 0;
    round();
    for (int c = 0; c < max_cpus; c++)  // every CPU's view starts in step with its node
        EXPECT_EQ(preempt().data[c].completed_seen, preempt().completed) << c;
    std::vector<probe> probes(3000);
    u32 queued = 0;
    auto leave_all = [&](int c) {
        if (is_idle[c]) wake(c, worker(c, 0));
        for (int i = 0; i < 2; i++) {
            switch_to(c, worker(c, i));
            while (current(c)->rcu_read_nesting > 0) exit(c);
        }
    };
    for (int step = 0; step < 60000; step++) {
        if (step % 400 == 399)  // now and then every section ends, so grace periods go on
            for (int c = 0; c < max_cpus; c++) leave_all(c);
        int c = int(rnd(max_cpus));
        task_record* t = current(c);
        bool in_idle = is_idle[c];
        switch (rnd(10)) {
        case 0:
        case 1: round(rnd(2)); break;
        case 2:
            if (!in_idle && t->rcu_read_nesting < 3) enter(c);
            break;
        case 3:
        case 4:
            if (!in_idle && t->rcu_read_nesting > 0) exit(c);
            break;
        case 5:  // preemption, inside a section or not
            if (!in_idle) switch_to(c, worker(c, t == worker(c, 0) ? 1 : 0));
            break;
        case 6:
            if (!in_idle && rnd(3) == 0) go_idle(c);
            break;
        case 7:
            if (in_idle) wake(c, worker(c, int(rnd(2))));
            break;
        case 8:
            if (!in_idle && queued < probes.size()) queue(c, &probes[queued++]);
            break;
        default:  // an interrupt with a section of its own
            if (rnd(2)) interrupt(c, [&] {
                    rcu_reader_enter();
                    rcu_reader_exit();
                });
            break;
        }
    }
    // Everyone leaves their sections and wakes: every callback runs.
    for (int c = 0; c < max_cpus; c++) leave_all(c);
    int left = rounds_until(
        [&] {
            for (u32 i = 0; i < queued; i++)
                if (!probes[i].ran) return false;
            return true;
        },
        200);
    EXPECT_GT(queued, 2000u);
    EXPECT_GT(left, 0) << "callbacks never ran";
    EXPECT_EQ(violations, 0);
    EXPECT_EQ(report_id, reports) << "no warning on the way";
    EXPECT_GT(s32(rcu_preempt_state.completed - 0xfffffed4u), 300);  // the numbers wrapped
}

// A reader preempted in its section while its CPU owes the current grace period holds it; one
// preempted after its CPU reported does not, but holds the next one.
TEST_F(rcu_sim, preempted_reader_holds_exactly_the_grace_periods_it_began_before) {
    struct row {
        bool after_report;
    } rows[] = {{false}, {true}};
    for (row r : rows) {
        rcu_callback_head first{}, second{};
        on(0);
        rcu_defer_call(&first, [](rcu_callback_head*) {});
        ASSERT_GT(rounds_until([&] { return rcu_gp_in_progress(&preempt()); }, 5), 0);
        u32 gp = preempt().gp_number;
        if (r.after_report)
            ASSERT_GT(rounds_until([&] { return !(preempt().nodes[0].owed_mask & 2); }, 10), 0);
        else
            ASSERT_TRUE(preempt().nodes[0].owed_mask & 2);
        reader_enter(1);
        switch_to(1, worker(1, 1));  // preempted inside
        EXPECT_EQ(worker(1, 0)->rcu_unlock_special & rcu_special_blocked, rcu_special_blocked);
        int ended = rounds_until([&] { return preempt().completed == gp; }, 30);
        if (r.after_report) {
            EXPECT_GT(ended, 0);
            on(0);
            rcu_defer_call(&second, [](rcu_callback_head*) {});
            ASSERT_GT(rounds_until([&] { return preempt().gp_number == gp + 1; }, 5), 0);
            gp = gp + 1;
            EXPECT_EQ(rounds_until([&] { return preempt().completed == gp; }, 30), -1) << "the next one waits";
        } else {
            EXPECT_EQ(ended, -1);
        }
        switch_to(1, worker(1, 0));
        reader_exit(1);  // leaves the blocked list; may end the grace period itself
        EXPECT_TRUE(list_empty(&worker(1, 0)->rcu_blocked_link));
        EXPECT_EQ(worker(1, 0)->rcu_blocking_node, nullptr);
        EXPECT_GT(rounds_until([&] { return preempt().completed == gp; }, 10), -1);
        EXPECT_EQ(preempt().completed, gp);
        flush();
    }
}

// CPUs that stay idle never tick and still do not hold a grace period up: forcing finds their
// counters even. An offline CPU whose bit is owed counts from the third tick after the start.
TEST_F(rcu_sim, forcing_finds_idle_cpus_and_offline_ones_from_the_third_tick) {
    for (int c = 1; c < max_cpus; c++) go_idle(c);
    bool ran = false;
    static bool* ran_p;
    ran_p = &ran;
    rcu_callback_head h{};
    on(0);
    rcu_defer_call(&h, [](rcu_callback_head*) { *ran_p = true; });
    EXPECT_GT(rounds_until([&] { return ran; }, 20), 0);
    EXPECT_GT(preempt().force_passes, 0u);
    for (int c = 1; c < max_cpus; c++) EXPECT_EQ(preempt().data[c].pending_checks, 0u) << "CPU " << c << " ticked";

    // CPU 3 goes away busy (its counter stays odd, its bit stays owed).
    for (int c = 1; c < max_cpus; c++) wake(c, worker(c, 0));
    cpu_online_word = 0x7;
    on(0);
    rcu_defer_call(&h, [](rcu_callback_head*) {});
    ASSERT_GT(rounds_until([&] { return rcu_gp_in_progress(&preempt()); }, 5), 0);
    ASSERT_GT(rounds_until([&] { return preempt().nodes[0].owed_mask == 8; }, 5), 0);
    u32 start = preempt().gp_start;
    struct row {
        u32 after;
        bool owed;
    } rows[] = {{0, true}, {1, true}, {2, true}, {3, false}};
    tick_count = (tick_count & ~0xffffffffull) | start;
    for (row r : rows) {
        tick_count = (tick_count & ~0xffffffffull) | u32(start + r.after);
        on(0);
        rcu_quiescent_state_force();
        EXPECT_EQ(rcu_gp_in_progress(&preempt()) && (preempt().nodes[0].owed_mask & 8), r.owed)
            << "at start + " << r.after;
    }
    EXPECT_FALSE(rcu_gp_in_progress(&preempt()));
    EXPECT_EQ(preempt().data[3].found_offline, 1u);
}

// A CPU flooding its queue past the high mark lifts its batch limit and forces a pass; the limit
// comes back once the queue falls to the low mark. Queued with interrupts off, nothing starts.
TEST_F(rcu_sim, flooding_lifts_the_batch_limit_until_the_low_mark) {
    EXPECT_EQ(rcu_batch_limit_set(0), -einval);
    EXPECT_EQ(rcu_queue_marks_set(5, 5), -einval);
    EXPECT_EQ(rcu_batch_limit, 10);
    EXPECT_EQ(rcu_queue_high_mark, 10000);
    ASSERT_EQ(rcu_batch_limit_set(3), 0);
    ASSERT_EQ(rcu_queue_marks_set(20, 5), 0);
    rcu_state_reset();
    for (int c = 0; c < max_cpus; c++) rcu_cpu_online(c);

    std::vector<rcu_callback_head> heads(60);
    on(0);
    irq_disable();
    for (int i = 0; i < 30; i++) rcu_defer_call(&heads[i], [](rcu_callback_head*) {});
    irq_enable();
    EXPECT_FALSE(rcu_gp_in_progress(&preempt()));
    EXPECT_EQ(preempt().force_passes, 0u);
    ASSERT_GT(rounds_until([&] { return rcu_gp_in_progress(&preempt()); }, 5), 0);
    for (int i = 30; i < 60; i++) rcu_defer_call(&heads[i], [](rcu_callback_head*) {});
    rcu_cpu_flavour_data* d = &preempt().data[0];
    EXPECT_EQ(d->batch_limit, INT_MAX);
    EXPECT_GT(preempt().force_passes, 0u);
    EXPECT_GT(rounds_until([&] { return d->count == 0; }, 40), 0);
    EXPECT_EQ(d->batch_limit, 3);
    EXPECT_EQ(d->total_run, 60u);
}

// The timeout is clamped and written back; a stall is reported once by another CPU two ticks
// after the check time, and not again before three timeouts have passed.
TEST_F(rcu_sim, stall_is_reported_once_per_three_timeouts) {
    struct row {
        u32 set, used;
    } rows[] = {{1, 3}, {1000, 300}, {60, 60}};
    for (row r : rows) {
        rcu_stall_timeout = r.set;
        EXPECT_EQ(rcu_stall_ticks(), r.used * 100);
        EXPECT_EQ(rcu_stall_timeout, r.used);
    }
    rcu_stall_timeout = 3;
    rcu_callback_head h{};
    on(0);
    rcu_defer_call(&h, [](rcu_callback_head*) {});
    reader_enter(3);  // CPU 3's reader never leaves: the grace period cannot end
    switch_to(3, worker(3, 1));
    ASSERT_GT(rounds_until([&] { return rcu_gp_in_progress(&preempt()); }, 5), 0);
    ASSERT_GT(rounds_until([&] { return preempt().nodes[0].owed_mask == 0; }, 5), 0);  // only the reader
    u32 check = preempt().stall_check_time;
    EXPECT_EQ(check - preempt().gp_start, 300u);
    u32 before = rcu_stall_reports;
    auto at = [&](u32 t) {
        tick_count = (tick_count & ~0xffffffffull) | t;
        for (int c = 0; c < max_cpus; c++) tick(c);
    };
    at(check + 1);
    EXPECT_EQ(rcu_stall_reports, before);
    at(check + 2);
    EXPECT_EQ(rcu_stall_reports, before + 1);
    EXPECT_EQ(preempt().stall_check_time, check + 2 + 903);
    at(check + 2 + 903 + 1);
    EXPECT_EQ(rcu_stall_reports, before + 1);
    at(check + 2 + 903 + 2);
    EXPECT_EQ(rcu_stall_reports, before + 2);
    switch_to(3, worker(3, 0));
    reader_exit(3);
}

// Leaving idle twice does not make the counter even (forcing would take a busy CPU for idle):
// it stays odd and warns once.
TEST_F(rcu_sim, leaving_idle_twice_keeps_the_counter_odd_and_warns_once) {
    go_idle(2);
    u32 idle_counter = rcu_idle_counters_of_cpu[2].counter;
    EXPECT_EQ(idle_counter % 2, 0u);
    u64 reports = report_id;
    on(2);
    rcu_idle_leave();
    rcu_idle_leave();
    EXPECT_EQ(rcu_idle_counters_of_cpu[2].counter, idle_counter + 1);
    EXPECT_NE(report_id, reports);
    reports = report_id;
    rcu_idle_leave();  // once only
    EXPECT_EQ(report_id, reports);
    rcu_idle_begin();
    // An interrupt from idle leaves and re-enters idle around itself.
    rcu_idle_begin();
    rcu_idle_begin();
    u32 c0 = rcu_idle_counters_of_cpu[2].counter;
    interrupt(2, [&] { EXPECT_EQ(rcu_irq_from_idle(), 1); });
    EXPECT_EQ(rcu_idle_counters_of_cpu[2].counter, c0 + 2);
    rcu_idle_leave();
    is_idle[2] = false;
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// Before the scheduler runs there is one CPU and one task: waits return at once, and a callback
// runs as soon as no section is open (at once, or at the outermost exit of the open one).
TEST_F(rcu_sim, before_the_scheduler_runs_a_closed_section_is_a_grace_period) {
    rcu_scheduler_started = 0;
    rcu_wait_grace_period();
    static int calls;
    calls = 0;
    rcu_callback_head a{}, b{};
    on(0);
    rcu_defer_call(&a, [](rcu_callback_head*) { calls++; });
    EXPECT_EQ(calls, 1);
    rcu_reader_enter();
    rcu_reader_enter();
    rcu_defer_call(&b, [](rcu_callback_head*) { calls++; });
    rcu_reader_exit();
    EXPECT_EQ(calls, 1) << "still inside the outer section";
    rcu_reader_exit();
    EXPECT_EQ(calls, 2);
    rcu_scheduler_started = 1;
    cpu_online_word = 1;
    rcu_wait_grace_sched_flavour();  // one CPU online: the caller's own context is one
    rcu_wait_grace_deferred_flavour();
    cpu_online_word = 0xf;
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// While a CPU runs its done callbacks (taken off its list, interrupts on), a flush of every
// CPU's list from elsewhere would take what is still waiting for its grace period and leave the
// batch to subtract from a count it had reset: it leaves the lists alone once the scheduler runs.
TEST_F(rcu_sim, a_flush_during_a_batch_run_leaves_the_lists_alone) {
    static int waiting_runs, flushed;
    static rcu_cpu_flavour_data* d;
    waiting_runs = flushed = 0;
    d = &preempt().data[1];
    rcu_callback_head first{}, second{}, waiting{};
    on(1);
    rcu_defer_call(&first, [](rcu_callback_head*) { flushed = int(rcu_callbacks_run()) + 1; });
    rcu_defer_call(&second, [](rcu_callback_head*) {});
    ASSERT_GT(rounds_until([&] { return rcu_gp_in_progress(&preempt()); }, 5), 0);
    on(1);
    rcu_defer_call(&waiting, [](rcu_callback_head*) { waiting_runs++; });
    ASSERT_GT(rounds_until([&] { return flushed != 0; }, 30), 0);
    EXPECT_EQ(flushed, 1) << "the flush ran callbacks";
    EXPECT_EQ(waiting_runs, 0) << "ran before its grace period";
    EXPECT_EQ(d->count, 1);
    ASSERT_GT(rounds_until([&] { return waiting_runs != 0; }, 30), 0);
    EXPECT_EQ(d->count, 0);
    EXPECT_EQ(d->list, nullptr);
    for (auto* t : d->tail) EXPECT_EQ(t, &d->list);
    EXPECT_EQ(waiting_runs, 1);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// The test switch skips grace periods only for its task's own calls: another task's callback,
// or one queued from an interrupt on the task's CPU, still waits for its grace period.
TEST_F(rcu_sim, the_no_grace_switch_covers_only_its_tasks_own_calls) {
    static int runs[3];
    runs[0] = runs[1] = runs[2] = 0;
    rcu_callback_head own{}, other{}, from_irq{};
    rcu_test_no_grace_task = current(0);
    on(1);
    rcu_defer_call(&other, [](rcu_callback_head*) { runs[1]++; });
    interrupt(0, [&] { rcu_defer_call(&from_irq, [](rcu_callback_head*) { runs[2]++; }); });
    on(0);
    rcu_defer_call(&own, [](rcu_callback_head*) { runs[0]++; });
    rcu_wait_grace_period();  // returns at once for the switch's task
    rcu_test_no_grace_task = nullptr;
    EXPECT_EQ(runs[0], 1);
    EXPECT_EQ(runs[1] + runs[2], 0);
    EXPECT_GT(rounds_until([&] { return runs[1] && runs[2]; }, 30), 0);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

void utilisation_probe(void* data, const char* text) { static_cast<std::vector<std::string>*>(data)->push_back(text); }

// Every start text has its end, properly nested (a forcing pass runs inside soft-interrupt
// processing), and each of the four steps shows: a switch, a forcing pass with and without
// a grace period running, the tick and the soft interrupt it raises.
TEST_F(rcu_sim, utilisation_texts_pair_around_each_step) {
    std::vector<std::string> seen;
    // The registry allocates and this fixture has no allocator: the probe goes on the record
    // as the registry would publish it.
    tracepoint_probe attached[] = {{reinterpret_cast<void*>(&utilisation_probe), &seen}, {nullptr, nullptr}};
    tracepoint_rcu_utilisation.probes = attached;
    tracepoint_rcu_utilisation.enabled = 1;
    switch_to(1, worker(1, 1));
    on(0);
    rcu_quiescent_state_force();   // nothing to force: the early way out still ends the pass
    EXPECT_EQ(seen, (std::vector<std::string>{"context switch start", "context switch end", "forcing pass start",
                                              "forcing pass end"}));
    rcu_callback_head h{};
    rcu_defer_call(&h, [](rcu_callback_head*) {});
    tick_count_advance(1);
    tick(0);
    ASSERT_TRUE(rcu_gp_in_progress(&preempt()));
    rcu_quiescent_state_force();
    tracepoint_rcu_utilisation.enabled = 0;
    tracepoint_rcu_utilisation.probes = nullptr;
    flush();

    std::vector<std::string> open;
    std::set<std::string> steps;
    for (const std::string& text : seen) {
        size_t space = text.rfind(' ');
        std::string step = text.substr(0, space), edge = text.substr(space + 1);
        if (edge == "start") {
            open.push_back(step);
            steps.insert(step);
        } else {
            ASSERT_EQ(edge, "end") << text;
            ASSERT_FALSE(open.empty()) << text;
            EXPECT_EQ(open.back(), step);
            open.pop_back();
        }
    }
    EXPECT_TRUE(open.empty());
    EXPECT_EQ(steps, (std::set<std::string>{"context switch", "forcing pass", "core processing", "tick check"}));
}

}  // namespace
}  // namespace kern
