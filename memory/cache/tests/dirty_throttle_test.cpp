// The dirty throttle over two devices: each device's share of the limit follows its write
// completions within its minimum and maximum ratios; the bandwidth and rate-limit estimates move
// only every 20 ticks; a writer to a device under its share is not held back by another
// device's dirty pages; and a writer that dirties many pages is paused far more often than one
// that dirties few. The pauses are counted, not slept: each advances the tick count instead.
#include <gtest/gtest.h>

#include "core/process/task_record.h"
#include "irq_time/time/tick.h"
#include "memory/cache/dirty_limits.h"
#include "memory/cache/dirty_throttle.h"
#include "memory/cache/page_cache.h"
#include "memory/host/testing/fake_node.h"
#include "memory/pages/memory_stats.h"
#include "sched/core/run_queue.h"
#include "vfs/writeback/backing_device.h"

namespace kern {
namespace {

// A task's throttle fields, swapped into the running task while it dirties a page.
struct writer {
    s32 dirtied = 0;
    s32 threshold = 32;
    u32 pause_start = 0;
    int pauses = 0;
    long paused = 0;
};

writer* active;

void count_pause(long ticks) {
    active->pauses++;
    active->paused += ticks;
    tick_count_advance(u32(ticks));
}

class dirty_throttle_test : public fake_node_test {
protected:
    backing_device_record a{}, b{};
    file_mapping_record ma{}, mb{};
    dirty_settings saved_settings;
    u32 saved_smoothed, saved_step;
    task_record task{};   // the writers' stand-in
    task_record* saved_task;
    long added_dirty = 0;

    void SetUp() override {
        fake_node_test::SetUp();
        saved_settings = dirty_setting;
        saved_smoothed = dirty_limit_smoothed_pages;
        saved_step = dirty_rate_limit_pages;
        saved_task = this_cpu(running_task);
        task.priority = 120;
        this_cpu(running_task) = &task;
        backing_device_init(&a);
        backing_device_init(&b);
        for (auto [m, d] : {std::pair{&ma, &a}, std::pair{&mb, &b}}) {
            file_mapping_init(m, nullptr, alloc_kernel, nullptr);
            m->backing_device = d;
        }
        share_estimator_init(&completion_share_estimator, 10);
        // Hard limit 1024 pages, background 512: free run to 768, setpoint 896.
        dirty_setting.dirty_bytes = 1024 * page_size;
        dirty_setting.background_bytes = 512 * page_size;
        dirty_limit_smoothed_pages = 0;
        dirty_rate_limit_pages = 32;
        dirty_pause_sleep_hook = count_pause;
        // A check past its threshold starts this CPU's rate-limit count afresh.
        writer prime;
        prime.dirtied = 1000;
        prime.threshold = 1;
        dirty_one(prime, &ma);
    }
    void TearDown() override {
        dirty_pause_sleep_hook = nullptr;
        zone_counter_mod(&memory_node.zones[zone_normal], stat_file_dirty, -added_dirty);
        dirty_setting = saved_settings;
        dirty_limit_smoothed_pages = saved_smoothed;
        dirty_rate_limit_pages = saved_step;
        this_cpu(running_task) = saved_task;
    }
    // The system's dirty pages, as the global counters show them.
    void global_dirty(long pages) {
        long now = global_stat_read_exact(stat_file_dirty) + global_stat_read_exact(stat_unstable) +
                   global_stat_read_exact(stat_writeback);
        zone_counter_mod(&memory_node.zones[zone_normal], stat_file_dirty, pages - now);
        added_dirty += pages - now;
    }
    // A device that wrote `completions` pages lately, holds `dirty` dirty pages and writes (and
    // lets its writers dirty) `rate` pages a second.
    void device(backing_device_record* d, u32 completions, u32 dirty, u32 rate) {
        backing_device_count_write_completions(d, completions);
        backing_device_counter_add(d, backing_reclaimable, dirty);
        d->write_bandwidth = d->average_write_bandwidth = rate;
        d->dirty_rate_limit = d->balanced_dirty_rate_limit = rate;
    }
    // One page dirtied by w in m.
    void dirty_one(writer& w, file_mapping_record* m) {
        task_record* t = current_task();
        t->dirtied_pages = w.dirtied;
        t->dirty_pause_threshold = w.threshold;
        t->dirty_pause_start = w.pause_start;
        active = &w;
        dirty_task_account(1);
        dirty_throttle_count(m, 1);
        w.dirtied = t->dirtied_pages;
        w.threshold = t->dirty_pause_threshold;
        w.pause_start = t->dirty_pause_start;
    }
};

TEST_F(dirty_throttle_test, device_shares_follow_completions_within_their_ratios) {
    EXPECT_EQ(backing_device_dirty_share(&a, 1000), 0u) << "no completions yet: no share";
    backing_device_count_write_completions(&a, 500);
    EXPECT_EQ(backing_device_dirty_share(&a, 1000), 1000u) << "every recent completion";
    EXPECT_EQ(backing_device_dirty_share(&b, 1000), 0u);
    backing_device_count_write_completions(&b, 500);
    EXPECT_EQ(backing_device_dirty_share(&a, 1000), 500u);
    EXPECT_EQ(backing_device_dirty_share(&b, 1000), 500u);
    // A minimum is kept aside for its device; the rest is shared by completions.
    u32 sum0 = backing_device_minimum_ratio_sum;
    ASSERT_EQ(sum0, 0u);
    ASSERT_EQ(backing_device_set_min_ratio(&b, 20), 0);
    EXPECT_EQ(backing_device_dirty_share(&a, 1000), 400u);
    EXPECT_EQ(backing_device_dirty_share(&b, 1000), 600u);
    ASSERT_EQ(backing_device_set_min_ratio(&b, 0), 0);
    // A maximum caps the share, and its completions stop counting past it.
    ASSERT_EQ(backing_device_set_max_ratio(&a, 25), 0);
    EXPECT_EQ(backing_device_dirty_share(&a, 1000), 250u);
    share_estimator_init(&completion_share_estimator, 4);  // short periods: old events fade
    a.completions = b.completions = share_local{};
    for (int i = 0; i < 100; ++i) {
        backing_device_count_write_completions(&a, 3);
        backing_device_count_write_completions(&b, 1);
    }
    u64 n, d;
    share_estimator_fraction(&completion_share_estimator, &a.completions, &n, &d);
    EXPECT_LE(n * 128, d * 36) << "three quarters of the completions, counted up to a quarter";
    EXPECT_LE(backing_device_dirty_share(&a, 1000), 250u);
    EXPECT_GE(backing_device_dirty_share(&b, 1000), 700u);
}

TEST_F(dirty_throttle_test, bandwidth_and_rate_limit_move_every_20_ticks_at_most) {
    // Past any global-limit update of earlier cases, with a device stamped now.
    tick_count_advance(20);
    backing_device_init(&a);
    u32 start = u32(tick_count_read());
    auto update = [&](u32 dirtied, u32 written) {
        backing_device_counter_add(&a, backing_dirtied, dirtied);
        backing_device_counter_add(&a, backing_written, written);
        spinlock_guard g(&a.wb.list_lock);
        // Dirty 990 of a hard limit of 1000 (setpoint 875): the position ratio is 246.
        backing_device_bandwidth_update(&a, 1000, 500, 990, 1000, 990, start);
    };
    tick_count_advance(19);
    update(10000, 1000);
    EXPECT_EQ(a.write_bandwidth, backing_initial_bandwidth) << "19 ticks: nothing moves";
    EXPECT_EQ(a.dirty_rate_limit, backing_initial_bandwidth);
    EXPECT_EQ(a.dirtied_snapshot, 0u);
    EXPECT_EQ(a.bandwidth_stamp, start);
    EXPECT_EQ(dirty_limit_smoothed_pages, 0u);

    tick_count_advance(1);
    update(0, 0);
    // 1000 pages in 20 ticks weigh 20/512 against the old 25600 a second.
    EXPECT_EQ(a.write_bandwidth, (1000u * 100 + 25600u * 492) >> 9);
    EXPECT_EQ(a.average_write_bandwidth, 25600u);
    EXPECT_EQ(dirty_limit_smoothed_pages, 1000u) << "the global limit follows the hard one up";
    // Dirtying at 50000 a second while the writers may take 6151: balanced is that part of
    // the bandwidth. The first estimate moves no rate limit (the last balanced one disagrees).
    EXPECT_EQ(a.balanced_dirty_rate_limit, 6151u * 25600 / 50001);
    EXPECT_EQ(a.dirty_rate_limit, 25600u);
    EXPECT_EQ(a.dirtied_snapshot, 10000u);
    tick_count_advance(20);
    update(10000, 0);
    // Both estimates agree now: an eighth of the way down to the task rate.
    EXPECT_EQ(a.dirty_rate_limit, 25600u - (25600 - 6151 + 7) / 8);

    // Idle for more than a second before the caller began: only the snapshots are taken.
    u32 bandwidth = a.write_bandwidth, rate = a.dirty_rate_limit;
    tick_count_advance(150);
    start = u32(tick_count_read());
    update(5000, 5000);
    EXPECT_EQ(a.write_bandwidth, bandwidth);
    EXPECT_EQ(a.dirty_rate_limit, rate);
    EXPECT_EQ(a.bandwidth_stamp, start);
    EXPECT_EQ(a.written_snapshot, 6000u);
}

// The slow device holds most dirty pages, far over its share; the fast one (most recent
// completions) is under its share. Its writer runs while the other's pauses.
TEST_F(dirty_throttle_test, a_fast_device_is_not_held_behind_a_slow_ones_dirty_pages) {
    global_dirty(900);
    device(&a, 200, 800, 1000);     // slow: 4 MB/s, share 204
    device(&b, 800, 100, 25600);    // fast: 100 MB/s, share 819
    writer to_slow, to_fast;
    for (int i = 0; i < 2000; ++i)
        dirty_one(to_fast, &mb);
    for (int i = 0; i < 2000; ++i)
        dirty_one(to_slow, &ma);
    EXPECT_EQ(a.dirty_exceeded, 1);
    EXPECT_EQ(b.dirty_exceeded, 0);
    // 2000 pages at about 640 a second: 3 seconds.
    EXPECT_GE(to_slow.paused, 200);
    EXPECT_LE(to_slow.paused, 2000 * 100 / 300);
    EXPECT_LT(to_fast.paused * 20, to_slow.paused);
}

TEST_F(dirty_throttle_test, a_heavy_writer_is_paused_more_often_than_a_light_one) {
    global_dirty(900);
    device(&a, 800, 600, 1000);     // under its share of 819
    device(&b, 200, 0, 1000);
    dirty_rate_limit_pages = 64;
    writer heavy, light;
    for (int i = 0; i < 3000; ++i) {
        dirty_one(heavy, &ma);
        if (i % 50 == 49)
            dirty_one(light, &ma);
    }
    EXPECT_EQ(a.dirty_exceeded, 0);
    // The heavy writer pauses every threshold's worth of pages (8 ticks at its rate); the
    // light one, whose pages come far apart, at most at its first check.
    EXPECT_GT(heavy.threshold, 8);
    EXPECT_GE(heavy.pauses, 30);
    EXPECT_LE(light.pauses, 1);
    EXPECT_GT(heavy.paused, 20 * light.paused);
}

// Pages an exited task left count for the next writer on the CPU.
TEST_F(dirty_throttle_test, leftover_pages_of_exited_tasks_join_the_next_writer) {
    global_dirty(100);  // free run
    writer w;
    w.threshold = 32;
    dirty_leftover_add(20);
    dirty_one(w, &ma);
    EXPECT_EQ(w.dirtied, 21);
    dirty_leftover_add(40);
    dirty_one(w, &ma);  // 22 of its own and 10 moved: the check runs and resets the count
    EXPECT_EQ(w.dirtied, 0);
    EXPECT_EQ(w.pauses, 0) << "free run";
    EXPECT_EQ(w.threshold, s32((768 - 100) / 16));
    dirty_one(w, &ma);
    EXPECT_EQ(w.dirtied, 1 + 30);
}

}  // namespace
}  // namespace kern
