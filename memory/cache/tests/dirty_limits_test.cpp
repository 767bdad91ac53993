// Dirty limits: the position ratio's fixed points and device scaling (with device limits whose
// shift by 16 passes 32 bits), the estimator's period shift for tiny totals, the share
// estimator's decay and cap, the settings' texts, and reclaim's write-back brake on a
// nearly full machine.
#include <gtest/gtest.h>

#include "base/host/testing/setting_text.h"
#include "memory/cache/dirty_limits.h"
#include "memory/cache/dirty_throttle.h"
#include "memory/cache/share_estimator.h"
#include "memory/host/testing/fake_node.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/memory_stats.h"
#include "sched/core/run_queue.h"

namespace kern {
namespace {

TEST(dirty_limits, position_ratio_table) {
    dirty_limit_smoothed_pages = 0;
    // Hard 1000, background 500: freerun 750, setpoint 875, limit 1000.
    EXPECT_EQ(dirty_position_ratio_global(1000, 500, 875), 1024);
    EXPECT_EQ(dirty_position_ratio_global(1000, 500, 1000), 0);
    EXPECT_EQ(dirty_position_ratio_global(1000, 500, 5000), 0);
    EXPECT_GT(dirty_position_ratio_global(1000, 500, 800), 1024);
    EXPECT_LT(dirty_position_ratio_global(1000, 500, 950), 1024);
    // Far below a setpoint whose span is a page: the cube passes 64 bits and saturates (2^54
    // after the last shift) instead of wrapping to a small or negative ratio.
    EXPECT_EQ(dirty_position_ratio_global(1000000, 999998, 0), s64(~0ull >> 10) + 1024);
    struct {
        u32 bandwidth, hard, background, dirty, device_limit, device_dirty;
        u64 ratio;
    } rows[] = {
        // At the setpoint with a device below 1/16 of its limit: x (874 - 50), then x 8.
        {0, 1000, 500, 875, 1000, 50, 1024ull * 824 * 8},
        // Between 1/16 and 1/2: x (874 - 100), then x 500 / 100.
        {0, 1000, 500, 875, 1000, 100, 1024ull * 774 * 500 / 100},
        // Past the intercept: a quarter.
        {0, 1000, 500, 875, 1000, 900, 256},
        {0, 1000, 500, 1000, 1000, 10, 0},
        // 200000 pages: the device limit shifted by 16 needs 64 bits (k = 65535, not 1111).
        {0, 200000, 100000, 175000, 200000, 150000, 1024ull * (174997 - 150000)},
        // The saturated global part times the device's: still the largest, not a wrapped product.
        {0, 1000000, 999998, 0, 1000000, 0, ~0ull},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.hard << " " << r.dirty << " " << r.device_dirty);
        EXPECT_EQ(backing_device_position_ratio(r.bandwidth, r.hard, r.background, r.dirty, r.device_limit,
                                                r.device_dirty),
                  r.ratio);
    }
}

TEST(dirty_limits, period_shift_is_at_least_two_for_tiny_totals) {
    struct {
        u32 total, shift;
    } rows[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {5, 4}, {1025, 12}, {0xffffffffu, 33}};
    for (auto& r : rows)
        EXPECT_EQ(dirty_period_shift(r.total), r.shift) << r.total;
}

TEST(share_estimator, shares_follow_recent_events_and_fade) {
    share_estimator e;
    share_estimator_init(&e, 4);  // periods of 16 events
    share_local a{}, b{};
    u64 n, d;
    share_estimator_fraction(&e, &a, &n, &d);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(d, 1u);
    for (int i = 0; i < 12; ++i)
        share_estimator_count_capped(&e, &a, 128);
    for (int i = 0; i < 4; ++i)
        share_estimator_count_capped(&e, &b, 128);
    share_estimator_fraction(&e, &a, &n, &d);
    EXPECT_EQ(n * 4, d * 3);  // 12 of 16, halved together when the period closed
    // Only b counts from here: a's share fades period by period.
    for (int i = 0; i < 64; ++i)
        share_estimator_count_capped(&e, &b, 128);
    share_estimator_fraction(&e, &a, &n, &d);
    EXPECT_LT(n * 16, d);
    share_estimator_fraction(&e, &b, &n, &d);
    EXPECT_GT(n * 16, d * 15);
    // A cap of 32/128 keeps a new source near a quarter however much it counts.
    share_local c{};
    for (int i = 0; i < 200; ++i) {
        share_estimator_count_capped(&e, &c, 32);
        share_estimator_count_capped(&e, &b, 128);
    }
    share_estimator_fraction(&e, &c, &n, &d);
    EXPECT_LE(n * 128, d * 36);  // one event over the cap at most before it bites
    EXPECT_GE(n * 128, d * 24);
    share_estimator_set_shift(&e, 0);
    EXPECT_EQ(e.shift, 1u);
    share_estimator_set_shift(&e, 40);
    EXPECT_EQ(e.shift, 31u);
}

class dirty_settings_test : public fake_node_test {};

// A zone holding more dirt than its share (dirty, unstable and write-back pages alike) is
// passed over by pages about to be written, which then come from the next zone; other
// allocations still take it first.
TEST_F(dirty_settings_test, pages_to_be_written_leave_a_zone_over_its_dirty_share) {
    dirty_settings saved = dirty_setting;
    zone_record* normal = &memory_node.zones[zone_normal];
    zone_record* dma = &memory_node.zones[zone_dma];
    dirty_setting.dirty_bytes = 0;
    dirty_setting.dirty_ratio = 0;
    EXPECT_TRUE(zone_dirty_within_limit(normal)) << "nothing held is within any limit";
    for (int item : {int(stat_file_dirty), int(stat_unstable), int(stat_writeback)}) {
        zone_counter_add(normal, item, 1);
        EXPECT_FALSE(zone_dirty_within_limit(normal)) << item;
        zone_counter_add(normal, item, -1);
    }
    dirty_setting.dirty_ratio = 20;
    long half = zone_stat_read(normal, stat_free_pages) / 2;
    EXPECT_TRUE(zone_dirty_within_limit(normal));
    zone_counter_add(normal, stat_file_dirty, half);
    EXPECT_FALSE(zone_dirty_within_limit(normal)) << "half the zone is past a fifth of it";
    EXPECT_TRUE(zone_dirty_within_limit(dma));
    dirty_setting.dirty_bytes = u32(half) * page_size * 4;  // the byte form: far above the dirt held
    EXPECT_TRUE(zone_dirty_within_limit(normal));
    dirty_setting.dirty_bytes = 0;

    page_record* written = pages_alloc(alloc_kernel | alloc_write, 0);
    page_record* other = pages_alloc(alloc_kernel, 0);
    ASSERT_NE(written, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(page_zone(written), dma);
    EXPECT_EQ(page_zone(other), normal);
    pages_free_block(written, 0);
    pages_free_block(other, 0);
    zone_counter_add(normal, stat_file_dirty, -half);
    dirty_setting = saved;
}

// A nearly full machine: a hard limit of 0. Write-back that ended on a CPU which then stays
// idle is still counted by the folded counters; reclaim must not wait on it.
TEST_F(dirty_settings_test, reclaim_waits_on_the_exact_write_back_count) {
    dirty_settings saved = dirty_setting;
    u32 saved_online = cpu_online_word;
    cpu_online_word = 0x3;
    dirty_setting.dirty_ratio = 0;
    dirty_setting.dirty_bytes = 0;
    zone_record* z = &memory_node.zones[zone_normal];
    cpu_page_set* cpu0 = per_cpu_ptr(z->cpu_sets, 0);
    cpu_page_set* cpu1 = per_cpu_ptr(z->cpu_sets, 1);
    cpu0->stat_threshold = 1;
    cpu1->stat_threshold = 3;
    ASSERT_EQ(global_stat_read_exact(stat_writeback), 0);
    EXPECT_FALSE(reclaim_writeback_over_limit());
    zone_counter_mod(z, stat_writeback, 2);  // folded at once
    host_set_current_cpu(1);
    zone_counter_mod(z, stat_writeback, -2);  // held by CPU 1
    host_set_current_cpu(0);
    ASSERT_EQ(global_stat_read(stat_writeback), 2);
    EXPECT_FALSE(reclaim_writeback_over_limit());
    // One page really under write-back is over a limit of 0.
    host_set_current_cpu(1);
    zone_counter_mod(z, stat_writeback, 1);
    host_set_current_cpu(0);
    EXPECT_TRUE(reclaim_writeback_over_limit());
    host_set_current_cpu(1);
    zone_counter_mod(z, stat_writeback, -1);
    host_set_current_cpu(0);
    vm_stats_fold_cpu(1);
    EXPECT_EQ(global_stat_read(stat_writeback), 0);
    cpu0->stat_threshold = 0;
    cpu1->stat_threshold = 0;
    cpu_online_word = saved_online;
    dirty_setting = saved;
}

TEST_F(dirty_settings_test, texts_bounds_and_the_byte_forms_replacing_the_ratios) {
    dirty_settings saved = dirty_setting;
    tunable_entry* ratio = &dirty_setting_entries[0];
    tunable_entry* bytes = &dirty_setting_entries[1];
    tunable_entry* bg_ratio = &dirty_setting_entries[2];
    tunable_entry* bg_bytes = &dirty_setting_entries[3];
    for (const char* bad : {"128x", "101", "-1", "x"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(setting_write_text(ratio, bad), -einval);
        EXPECT_EQ(setting_write_text(bg_ratio, bad), -einval);
    }
    EXPECT_EQ(dirty_setting.dirty_ratio, saved.dirty_ratio);
    for (const char* bad : {"8191", "0", "-5", "12k"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(setting_write_text(bytes, bad), -einval);
        EXPECT_EQ(dirty_setting.dirty_bytes, saved.dirty_bytes);
    }
    EXPECT_EQ(setting_write_text(bg_bytes, "0"), -einval);
    EXPECT_EQ(setting_write_text(bytes, "1048576\n"), 0);
    EXPECT_EQ(dirty_setting.dirty_bytes, 1048576u);
    EXPECT_EQ(dirty_setting.dirty_ratio, 0);
    u32 background, hard;
    dirty_setting.background_bytes = 0;
    dirty_setting.background_ratio = 0;
    dirty_thresholds_global(&background, &hard);
    EXPECT_EQ(hard, 256u);  // the bytes, in pages, whatever the ratio said
    EXPECT_EQ(background, 0u);
    EXPECT_EQ(setting_write_text(ratio, "30"), 0);
    EXPECT_EQ(dirty_setting.dirty_bytes, 0u);
    EXPECT_EQ(setting_read_text(ratio), "30\n");
    EXPECT_EQ(setting_write_text(bg_bytes, "409600"), 0);
    EXPECT_EQ(dirty_setting.background_ratio, 0);
    EXPECT_EQ(setting_write_text(bg_ratio, "10"), 0);
    EXPECT_EQ(dirty_setting.background_bytes, 0u);
    // A ratio of 0 turns the limit off: nothing divides by it.
    EXPECT_EQ(setting_write_text(ratio, "0"), 0);
    dirty_thresholds_global(&background, &hard);
    EXPECT_EQ(hard, 0u);
    EXPECT_EQ(background, 0u);  // at or above the hard limit: half of it
    EXPECT_GE(dirty_rate_limit_pages, 16u);
    dirty_setting = saved;
}

}  // namespace
}  // namespace kern
