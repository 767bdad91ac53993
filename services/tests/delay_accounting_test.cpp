// Delay accounting on a fake node: waits are counted by kind (a swap-in never in the block-I/O
// figures, the tick figure holding both), a wait whose end reads before its start is dropped,
// a task without a record reports nothing, and sums that wrap read 0.
#include <gtest/gtest.h>

#include "core/process/task_record.h"
#include "irq_time/time/timekeeping.h"
#include "memory/host/testing/fake_node.h"
#include "services/delay_accounting.h"
#include "services/task_stats.h"

namespace kern {
namespace {

class delay_accounting_test : public fake_slab_test {
protected:
    task_record task{};
    task_record* saved = nullptr;
    void SetUp() override {
        fake_slab_test::SetUp();
        delay_accounting_on = true;
        ASSERT_EQ(delay_accounting_init(), 0);
        saved = this_cpu(running_task);
        this_cpu(running_task) = &task;
        delay_record_attach(&task);
        ASSERT_NE(task.delay_record, nullptr);
    }
    void TearDown() override {
        delay_record_release(&task);
        EXPECT_EQ(task.delay_record, nullptr);
        this_cpu(running_task) = saved;
        // The cache goes with this node; later tests of the process attach no record.
        delay_accounting_on = false;
        fake_slab_test::TearDown();
    }
    // A wait of `ns` nanoseconds ended now, added to the figures the flag selects.
    void waited(u64 ns, bool swapin) {
        task_delay_record* d = task.delay_record;
        d->flags = swapin ? delay_flag_swapin : 0;
        mono_time_read(&d->blkio_start);
        d->blkio_start = ns_to_time_spec(time_spec_to_ns(d->blkio_start) - s64(ns));
        delay_blkio_end();
        d->flags = 0;
    }
};

TEST_F(delay_accounting_test, waits_are_counted_by_kind_and_the_tick_figure_holds_both) {
    waited(30'000'000, false);  // 3 ticks of block I/O
    waited(25'000'000, true);   // 2.5 ticks of swap-in
    task_delay_record* d = task.delay_record;
    EXPECT_EQ(d->blkio_count, 1u);
    EXPECT_EQ(d->swapin_count, 1u);
    EXPECT_GE(d->blkio_delay_ns, 30'000'000u);
    EXPECT_LT(d->blkio_delay_ns, 1'000'000'000u);
    EXPECT_GE(d->swapin_delay_ns, 25'000'000u);
    EXPECT_LT(d->swapin_delay_ns, 1'000'000'000u);
    EXPECT_GE(delay_blkio_ticks(&task), 5u);

    delay_reclaim_start();
    delay_reclaim_end();
    EXPECT_EQ(d->reclaim_count, 1u);

    task_stats_record r{};
    EXPECT_EQ(delay_stats_add(&r, &task), 0);
    EXPECT_EQ(r.blkio_count, 1u);
    EXPECT_EQ(r.swapin_count, 1u);
    EXPECT_EQ(r.reclaim_count, 1u);
    EXPECT_EQ(r.blkio_delay_total_ns, d->blkio_delay_ns);
    EXPECT_EQ(r.swapin_delay_total_ns, d->swapin_delay_ns);
}

TEST_F(delay_accounting_test, an_end_before_the_start_is_not_counted) {
    task_delay_record* d = task.delay_record;
    mono_time_read(&d->reclaim_start);
    d->reclaim_start.seconds += 5;  // the clock stepped back under the wait
    delay_reclaim_end();
    EXPECT_EQ(d->reclaim_count, 0u);
    EXPECT_EQ(d->reclaim_delay_ns, 0u);
}

TEST_F(delay_accounting_test, sums_that_wrap_read_zero_and_a_task_without_a_record_adds_nothing) {
    waited(1'000'000, false);
    task_stats_record r{};
    r.blkio_delay_total_ns = ~0ull - 10;
    r.reclaim_delay_total_ns = 7;
    r.cpu_run_real_total_ns = 0x7fffffffffffffffull;
    task.user_time = 1;  // 10 ms of run time: the signed sum wraps
    delay_stats_add(&r, &task);
    EXPECT_EQ(r.blkio_delay_total_ns, 0u);
    EXPECT_EQ(r.blkio_count, 1u);
    EXPECT_EQ(r.reclaim_delay_total_ns, 7u);
    EXPECT_EQ(r.cpu_run_real_total_ns, 0u);

    task_record bare{};
    task_stats_record none{};
    EXPECT_EQ(delay_stats_add(&none, &bare), 0);
    EXPECT_EQ(none.blkio_count, 0u);
    EXPECT_EQ(delay_blkio_ticks(&bare), 0u);
}

TEST_F(delay_accounting_test, accounting_off_attaches_no_record) {
    delay_accounting_on = false;
    task_record other{};
    delay_record_attach(&other);
    EXPECT_EQ(other.delay_record, nullptr);
    delay_accounting_on = true;
}

}  // namespace
}  // namespace kern
