// Per-CPU statistics differences on a fake node: updates fold into the zone and global
// counters only past the threshold, a fold leaves nothing behind, the free count is exact,
// exact reads add what other CPUs hold, and the thresholds follow the zone size and the number
// of CPUs.
#include <gtest/gtest.h>

#include "memory/cache/dirty_limits.h"
#include "memory/cache/dirty_throttle.h"
#include "memory/host/testing/fake_node.h"
#include "memory/pages/memory_stats.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/run_queue.h"
#include "x86/interrupts/apic.h"

namespace kern {
namespace {

class memory_stats_test : public fake_node_test {
protected:
    zone_record* z() { return &memory_node.zones[zone_normal]; }
    cpu_page_set* mine() { return this_cpu_ptr(z()->cpu_sets); }
};

TEST_F(memory_stats_test, differences_fold_past_the_threshold) {
    constexpr int item = stat_file_dirty;
    mine()->stat_threshold = 4;
    long zone0 = zone_stat_read(z(), item), global0 = global_stat_read(item);
    for (int i = 0; i < 4; i++) zone_counter_mod(z(), item, 1);
    EXPECT_EQ(zone_stat_read(z(), item), zone0);  // still this CPU's
    EXPECT_EQ(mine()->stat_diff[item], 4);
    zone_counter_mod(z(), item, 1);  // 5 > 4: all of it goes
    EXPECT_EQ(zone_stat_read(z(), item), zone0 + 5);
    EXPECT_EQ(global_stat_read(item), global0 + 5);
    EXPECT_EQ(mine()->stat_diff[item], 0);
    zone_counter_mod(z(), item, -3);
    vm_stats_fold_cpu(host_current_cpu());
    EXPECT_EQ(mine()->stat_diff[item], 0);
    EXPECT_EQ(zone_stat_read(z(), item), zone0 + 2);
    EXPECT_EQ(global_stat_read(item), global0 + 2);
    // The allocator's free count never waits on a difference.
    long free0 = zone_stat_read(z(), stat_free_pages);
    zone_counter_mod(z(), stat_free_pages, -1);
    EXPECT_EQ(zone_stat_read(z(), stat_free_pages), free0 - 1);
    zone_counter_mod(z(), stat_free_pages, 1);
    zone_counter_mod(z(), item, -2);
    vm_stats_fold_cpu(host_current_cpu());
    mine()->stat_threshold = 0;
}

// Pages under write-back counted by one CPU and finished on another leave the global count
// above the truth until the first CPU's difference folds. With memory short enough for the dirty
// limit to be 0, reclaim's write-back throttle waited for ever on pages that no longer existed;
// the periodic fold brings the count to the truth and the throttle lets reclaim go on.
TEST_F(memory_stats_test, the_periodic_fold_ends_a_reclaim_throttle_on_a_stale_write_back_count) {
    constexpr int item = stat_writeback;
    mine()->stat_threshold = 8;
    long global0 = global_stat_read(item);
    zone_counter_add(z(), item, 5);        // another CPU's write-back start, folded there
    zone_counter_mod(z(), item, -5);       // its end here, held as this CPU's difference
    EXPECT_EQ(global_stat_read(item), global0 + 5);
    vm_stats_refresh_work(nullptr);
    EXPECT_EQ(mine()->stat_diff[item], 0);
    EXPECT_EQ(global_stat_read(item), global0);
    dirty_settings saved = dirty_setting;
    dirty_setting.dirty_ratio = 0;          // a limit of 0, as when memory is all taken
    dirty_setting.dirty_bytes = 0;
    if (global0 == 0) reclaim_writeback_throttle(alloc_may_io | alloc_may_fs);  // returns at once
    dirty_setting = saved;
    mine()->stat_threshold = 0;
}

TEST_F(memory_stats_test, exact_reads_add_what_every_online_cpu_holds_unfolded) {
    constexpr int item = stat_writeback;
    u32 saved_online = cpu_online_word;
    cpu_online_word = 0x3;
    cpu_page_set* other = per_cpu_ptr(z()->cpu_sets, 1);
    mine()->stat_threshold = 2;
    other->stat_threshold = 3;
    long zone0 = zone_stat_read(z(), item), global0 = global_stat_read(item);
    // Three pages start write-back here (folded), end it on CPU 1 (held there).
    for (int i = 0; i < 3; i++) zone_counter_mod(z(), item, 1);
    host_set_current_cpu(1);
    for (int i = 0; i < 3; i++) zone_counter_mod(z(), item, -1);
    host_set_current_cpu(0);
    EXPECT_EQ(global_stat_read(item), global0 + 3);
    EXPECT_EQ(zone_stat_read(z(), item), zone0 + 3);
    EXPECT_EQ(global_stat_read_exact(item), global0);
    EXPECT_EQ(zone_stat_read_exact(z(), item), zone0);
    // A CPU that is not online has no say; a negative sum reads 0.
    cpu_online_word = 0x1;
    EXPECT_EQ(global_stat_read_exact(item), global0 + 3);
    cpu_online_word = 0x3;
    host_set_current_cpu(1);
    zone_counter_mod(z(), stat_unstable, -2);
    host_set_current_cpu(0);
    EXPECT_EQ(zone_stat_read_exact(z(), stat_unstable), 0);
    EXPECT_EQ(global_stat_read_exact(stat_unstable), 0);
    vm_stats_fold_cpu(1);
    zone_counter_add(z(), stat_unstable, 2);
    EXPECT_EQ(global_stat_read(item), global0);
    mine()->stat_threshold = 0;
    other->stat_threshold = 0;
    cpu_online_word = saved_online;
}

TEST_F(memory_stats_test, thresholds_follow_zone_size_and_cpus) {
    zone_record zone{};
    zone.present_pages = 16384;  // 64 MB
    u32 cpus = u32(__builtin_popcount(u32(cpu_online_mask())));
    if (cpus == 0) cpus = 1;
    u32 fls_cpus = 32 - u32(__builtin_clz(cpus));
    EXPECT_EQ(stat_threshold_normal(&zone), 2 * fls_cpus);
    zone.present_pages = 262144;  // 1 GB: 1 + fls(8)
    EXPECT_EQ(stat_threshold_normal(&zone), 2 * fls_cpus * 5);
    zone.watermark[wmark_min] = 100;
    zone.watermark[wmark_low] = 100;
    EXPECT_EQ(stat_threshold_pressure(&zone), 1u);  // never 0
    zone.watermark[wmark_low] = 100000;
    EXPECT_EQ(stat_threshold_pressure(&zone), 125u);  // never past a byte's room
}

}  // namespace
}  // namespace kern
