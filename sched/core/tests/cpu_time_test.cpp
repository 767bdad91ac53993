// Load averages against an exact model and the build machine's exp, and the tick accounting
// buckets and scaled times.
#include <cmath>

#include "base/preempt.h"
#include "core/kernel/soft_interrupt.h"
#include "irq_time/time/tick.h"
#include "sched/core/cpu_time.h"
#include "sched/tests/sched_fixture.h"
#include "sched/core/tick.h"

namespace kern {
namespace {

TEST(load_average_test, decay_factors_are_the_rounded_exponentials) {
    const double minutes[3] = {1, 5, 15};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(load_decay[i], u32(std::lround(2048 * std::exp(-5.0 / (60 * minutes[i])))));
    // n windows at once against the exact power, within fixed-point rounding.
    for (int i = 0; i < 3; ++i)
        for (u32 n : {1u, 2u, 3u, 7u, 12u, 100u})
            EXPECT_NEAR(double(load_decay_power(load_decay[i], n)), 2048 * std::pow(load_decay[i] / 2048.0, n),
                        0.5 + n * 0.5)
                << i << " " << n;
}

TEST(load_average_test, a_steady_load_converges_to_its_value_both_ways) {
    for (u32 load : {0u, 1u, 3u, 7u}) {
        for (u32 start : {0u, 40'000u}) {
            u32 avg[3] = {start, start, start};
            for (int w = 0; w < 2000; ++w)
                for (int i = 0; i < 3; ++i) avg[i] = load_average_step(avg[i], load_decay[i], load * 2048);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(avg[i], load * 2048) << load << " " << start << " " << i;
        }
    }
}

TEST(load_average_test, missed_windows_match_separate_updates_up_to_rounding) {
    for (u32 n : {2u, 5u, 13u}) {
        for (int i = 0; i < 3; ++i) {
            u32 one = 1000, many = load_average_steps(1000, load_decay[i], 4 * 2048, n);
            double exact = 4 * 2048 + (1000 - 4 * 2048.0) * std::pow(load_decay[i] / 2048.0, n);
            for (u32 k = 0; k < n; ++k) one = load_average_step(one, load_decay[i], 4 * 2048);
            EXPECT_NEAR(double(many), exact, 2 + n) << n;
            EXPECT_NEAR(double(one), exact, 2 + n) << n;
        }
    }
}

class load_update_test : public SchedFixture {
protected:
    void SetUp() override {
        SchedFixture::SetUp();
        tick_count = tick_count_start;
        load_update_due = u32(tick_count_start) + load_window_ticks;
        load_window_index = 0;
        load_idle_fold[0] = load_idle_fold[1] = 0;
        for (auto& a : load_averages) a = 0;
        load_active_total = 2;
    }
    void TearDown() override {
        load_active_total = 0;
        SchedFixture::TearDown();
    }
    // Ticks counted from boot: the tick count itself starts just before its low word wraps.
    void at(u64 tick) {
        tick_count = tick_count_start + tick;
        load_averages_update(1);
    }
    u32 due() const { return load_update_due - u32(tick_count_start); }
};

TEST_F(load_update_test, updates_wait_ten_ticks_then_catch_up_missed_windows_at_once) {
    at(load_window_ticks + 9);
    EXPECT_EQ(load_averages[0], 0u);
    at(load_window_ticks + 10);
    EXPECT_EQ(load_averages[0], load_average_step(0, load_decay[0], 2 * 2048));
    EXPECT_EQ(due(), 2 * load_window_ticks);
    // Four windows pass unseen: one update applies them all (1 + 3 at once).
    u32 expect = load_averages[0];
    for (int k = 0; k < 4; ++k) expect = load_average_step(expect, load_decay[0], 2 * 2048);
    at(5 * load_window_ticks + 10);
    EXPECT_NEAR(double(load_averages[0]), double(expect), 3);
    EXPECT_EQ(due(), 6 * load_window_ticks);
    EXPECT_EQ(load_window_index, 2u);
    u32 v[3];
    load_averages_get(v, 10, 0);
    EXPECT_EQ(v[0], load_averages[0] + 10);
}

TEST_F(load_update_test, idle_fold_after_a_window_ends_goes_to_the_next_window) {
    run_queue* r = rq();
    r->load_sample_active = 3;   // runnable_count is 1 (the fixture's running task)
    tick_count = tick_count_start + load_window_ticks + 2;   // window over, global update not yet run
    load_idle_enter_fold();
    EXPECT_EQ(load_idle_fold[1], -2);
    EXPECT_EQ(load_idle_fold[0], 0);
    at(load_window_ticks + 10);
    EXPECT_EQ(load_active_total, 2);   // not yet: it belongs to the next window
    at(2 * load_window_ticks + 10);
    EXPECT_EQ(load_active_total, 0);
    EXPECT_EQ(load_idle_fold[1], 0);
}

class tick_account_test : public SchedFixture {
protected:
    void TearDown() override {
        this_cpu(cpu_time_stats) = {};
        rq()->io_wait_count = 0;
        SchedFixture::TearDown();
    }
    u64 ticks(int b) { return this_cpu(cpu_time_stats).ticks[b]; }
};

TEST_F(tick_account_test, each_tick_lands_in_its_bucket) {
    this_cpu(cpu_time_stats) = {};
    task_record* t = &cur.task;
    preempt_add(hardirq_unit);   // the tick runs in its interrupt
    cpu_time_account_tick(t, 1);
    t->static_priority = 125;    // nice 5
    cpu_time_account_tick(t, 1);
    cpu_time_account_tick(t, 0);
    cpu_time_account_tick(&idle.task, 0);
    rq()->io_wait_count = 1;
    cpu_time_account_tick(&idle.task, 0);
    preempt_add(hardirq_unit);   // the idle task inside a nested interrupt
    cpu_time_account_tick(&idle.task, 0);
    preempt_sub(2 * hardirq_unit);
    EXPECT_EQ(ticks(cpu_time_user), 1u);
    EXPECT_EQ(ticks(cpu_time_nice), 1u);
    EXPECT_EQ(ticks(cpu_time_system), 1u);
    EXPECT_EQ(ticks(cpu_time_idle), 1u);
    EXPECT_EQ(ticks(cpu_time_iowait), 1u);
    EXPECT_EQ(ticks(cpu_time_irq), 1u);
    EXPECT_EQ(t->user_time, 2u);
    EXPECT_EQ(t->system_time, 1u);
    EXPECT_EQ(idle.task.system_time, 1u);
}

TEST(scaled_times_test, split_follows_the_ticks_and_never_decreases) {
    task_record t{};
    u32 u, s;
    t.fair.run_total_ns = 50 * 10'000'000ull;
    task_cpu_times_scaled(&t, &u, &s);
    EXPECT_EQ(u, 50u);   // no ticks yet: all of it is user time
    EXPECT_EQ(s, 0u);
    t.system_time = 30;
    t.user_time = 10;
    t.fair.run_total_ns = 80 * 10'000'000ull;
    task_cpu_times_scaled(&t, &u, &s);
    EXPECT_EQ(u, 50u);   // 80 x 10 / 40 = 20, below what was reported
    EXPECT_EQ(s, 30u);
    t.system_time = 0;
    t.user_time = 40;
    t.fair.run_total_ns = 90 * 10'000'000ull;
    task_cpu_times_scaled(&t, &u, &s);
    EXPECT_EQ(u, 90u);
    EXPECT_EQ(s, 30u);
}

}  // namespace
}  // namespace kern
