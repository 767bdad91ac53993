// The numbers the zone set-up computes on a large node, the tunables (bounds give -22 and change
// nothing; the per-CPU fraction can no longer divide by zero), the suspend mask, isolation, and
// the system-information record's units.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/host/testing/kernel_stack.h"
#include "base/host/testing/setting_text.h"
#include "core/kernel/setting.h"
#include "base/log.h"
#include "irq_time/time/system_info.h"
#include "memory/space/commit.h"
#include "memory/host/testing/fake_node.h"
#include "memory/pages/page_range_isolate.h"
#include "base/sched_api.h"
#include "sched/waits/mutex.h"
#include "services/suspend.h"

namespace kern {
namespace {

// 20 MB of DMA zone, 880 MB normal and a high zone of `high` pages (records only: the
// watermarks need no free pages).
void big_node(u32 high) {
    static std::vector<page_record> recs;
    constexpr u32 dma_end = 5120, low_end = 230400;
    recs.assign(low_end + high, page_record{});
    const u32 zone_end[zone_count] = {dma_end, low_end, low_end + high, low_end + high};
    memory_node_init(recs.data(), 0, low_end + high, zone_end);
    memory_range_present(0, low_end + high);
    free_floor_kb = 4096;
    memory_node_finish();
}

// A high zone past the built-in table's 2 GB (the 5 GB machine's spans 4.1 GB): its page-block
// types live in the storage the caller sized, each zone in its own words, and nothing past
// the words counted for the zones is written.
TEST(zone_numbers, page_block_types_of_a_zone_past_2_gb_stay_in_its_own_storage) {
    constexpr u32 dma_end = 4096, low_end = 229376, end = low_end + (3u << 18);  // 3 GB high
    static std::vector<page_record> recs;
    recs.assign(end, page_record{});
    const u32 zone_end[zone_count] = {dma_end, low_end, end, end};
    u32 words = page_block_flag_words(0, dma_end) + page_block_flag_words(dma_end, low_end) +
                page_block_flag_words(low_end, end) + page_block_flag_words(end, end);
    static std::vector<u32> storage;  // the node keeps pointing into it after the case
    storage.assign(words + 4, 0xa5a5a5a5u);
    memory_node_init(recs.data(), 0, end, zone_end, storage.data());
    for (u32 w = words; w < words + 4; w++) EXPECT_EQ(storage[w], 0xa5a5a5a5u) << w;
    // Every block starts movable; mark the high zone's last block and the normal zone's last.
    page_record* high_last = pfn_to_page(end - page_block_pages);
    page_record* normal_last = pfn_to_page(low_end - page_block_pages);
    EXPECT_EQ(page_block_type(high_last), u32(mobility_movable));
    page_block_type_set(high_last, mobility_unmovable);
    page_block_type_set(normal_last, mobility_reclaimable);
    EXPECT_EQ(page_block_type(high_last), u32(mobility_unmovable));
    EXPECT_EQ(page_block_type(high_last - page_block_pages), u32(mobility_movable));
    EXPECT_EQ(page_block_type(normal_last), u32(mobility_reclaimable));
    EXPECT_EQ(page_block_type(pfn_to_page(low_end)), u32(mobility_movable));
    for (u32 w = words; w < words + 4; w++) EXPECT_EQ(storage[w], 0xa5a5a5a5u) << w;
    EXPECT_EQ(lowmem_frame_limit, low_end);
}

TEST(zone_numbers, watermarks_and_the_high_zone_minimum) {
    u32 saved = free_floor_kb;
    struct row {
        u32 high_pages, high_min;
    };
    for (row r : {row{10000, 32}, row{200000, 128}}) {
        big_node(r.high_pages);
        zone_record& normal = memory_node.zones[zone_normal];
        EXPECT_EQ(normal.watermark[wmark_min], 1001u);  // 1024 x 225280 / 230400
        EXPECT_EQ(normal.watermark[wmark_low], 1251u);
        EXPECT_EQ(normal.watermark[wmark_high], 1501u);
        EXPECT_EQ(memory_node.zones[zone_highmem].watermark[wmark_min], r.high_min);
    }
    EXPECT_EQ(cpu_batch_size(262144), 31u);
    EXPECT_EQ(cpu_batch_size(2048), 0u);
    free_floor_kb = saved;
}

using tunables_test = fake_node_test;

TEST_F(tunables_test, the_cpu_list_fraction_has_a_lower_bound_and_sets_every_cpu) {
    zone_record& z = memory_node.zones[zone_normal];
    u32 high = per_cpu_ptr(z.cpu_sets, 2)->high;
    for (const char* bad : {"0", "7", "-1", "x", "8x"}) {
        EXPECT_EQ(setting_write_text(&cpu_list_fraction_setting, bad), -einval) << bad;
        EXPECT_EQ(per_cpu_ptr(z.cpu_sets, 2)->high, high) << "nothing changed";
    }
    EXPECT_EQ(setting_write_text(&cpu_list_fraction_setting, ""), 0) << "an empty write stores nothing";
    EXPECT_EQ(per_cpu_ptr(z.cpu_sets, 2)->high, high);
    ASSERT_EQ(setting_write_text(&cpu_list_fraction_setting, "8\n"), 0);
    EXPECT_EQ(cpu_list_fraction, 8);
    u32 want = z.present_pages / 8;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        EXPECT_EQ(per_cpu_ptr(z.cpu_sets, cpu)->high, want);
        EXPECT_EQ(per_cpu_ptr(z.cpu_sets, cpu)->batch, want / 4 > 96 ? 96u : want / 4);
    }
    EXPECT_EQ(setting_read_text(&cpu_list_fraction_setting), "8\n");
    cpu_list_fraction = 0;
}

TEST_F(tunables_test, watermark_and_reserve_tunables_recompute) {
    u32 saved = free_floor_kb;
    ASSERT_EQ(setting_write_text(&free_floor_kb_setting, "2048"), 0);
    EXPECT_EQ(free_floor_kb, 2048u);
    u32 min = memory_node.zones[zone_normal].watermark[wmark_min];
    ASSERT_EQ(setting_write_text(&free_floor_kb_setting, "4096"), 0);
    EXPECT_GT(memory_node.zones[zone_normal].watermark[wmark_min], min);
    EXPECT_EQ(setting_write_text(&lower_zone_ratio_setting, "0 32 32"), -einval);
    EXPECT_EQ(lower_zone_ratio[0], 256) << "a bad write changes nothing";
    ASSERT_EQ(setting_write_text(&lower_zone_ratio_setting, "128 16 16"), 0);
    EXPECT_EQ(memory_node.zones[zone_dma].reserve[zone_normal],
              memory_node.zones[zone_normal].present_pages / 128);
    EXPECT_EQ(setting_read_text(&lower_zone_ratio_setting), "128\t16\t16\n");
    ASSERT_EQ(setting_write_text(&lower_zone_ratio_setting, "256 32 32"), 0);
    setting_write_text(&free_floor_kb_setting, std::to_string(saved).c_str());
}

std::string logged;
void capture(const char* text, size_t len) { logged.append(text, len); }

TEST_F(tunables_test, the_suspend_mask_keeps_allocations_off_storage_until_restored) {
    // Under the sleep mutex, as the sleep sequence calls it: quietly.
    logged.clear();
    log_set_sink(capture);
    ASSERT_TRUE(mutex_try_acquire(&system_sleep_mutex));
    EXPECT_FALSE(alloc_mask_storage_suspended());
    alloc_mask_restrict_io();
    EXPECT_TRUE(alloc_mask_storage_suspended());
    EXPECT_EQ(alloc_flags_allowed_mask & 0xc0, 0u);
    alloc_mask_restore();
    EXPECT_FALSE(alloc_mask_storage_suspended());
    EXPECT_EQ(alloc_flags_allowed_mask, ~0u);
    mutex_release(&system_sleep_mutex);
    EXPECT_EQ(logged.find("without the sleep mutex"), std::string::npos) << logged;
    // Without it: each call is told, and still does its work.
    alloc_mask_restrict_io();
    EXPECT_TRUE(alloc_mask_storage_suspended());
    alloc_mask_restore();
    EXPECT_EQ(alloc_flags_allowed_mask, ~0u);
    log_set_sink(nullptr);
    EXPECT_NE(logged.find("restricted without the sleep mutex"), std::string::npos) << logged;
    EXPECT_NE(logged.find("restored without the sleep mutex"), std::string::npos) << logged;
}

TEST_F(tunables_test, isolation_refuses_a_block_with_a_pinned_page) {
    page_record* p = pages_alloc(alloc_kernel, 0);  // in use, not on an LRU list
    page_record* block = pfn_to_page(page_to_pfn(p) & ~(page_block_pages - 1));
    page_block_type_set(block, mobility_unmovable);
    EXPECT_EQ(page_block_isolate(block), -ebusy);
    pages_free_block(p, 0);
    cpu_page_lists_drain_local();
    EXPECT_EQ(page_block_isolate(block), 0);
    EXPECT_EQ(page_block_type(block), u32(mobility_isolated));
    page_block_unisolate(block);
    EXPECT_EQ(page_block_type(block), u32(mobility_movable));
    EXPECT_EQ(page_allocator_check(), "");
}

// A range fails as a whole: the blocks before the busy one are given back, none stays isolated.
TEST_F(tunables_test, range_isolation_undoes_the_blocks_before_a_busy_one) {
    page_record* p = pages_alloc(alloc_kernel, 0);
    u32 busy = page_to_pfn(p) & ~(page_block_pages - 1);
    // Aligned to the largest free block, so that no free block straddles the range's edges.
    constexpr u32 largest = 1u << max_order;
    u32 start = (busy & ~(largest - 1)) == busy ? busy - largest : busy & ~(largest - 1), end = start + 2 * largest;
    ASSERT_GE(start, memory_node.zones[zone_normal].first_pfn);
    ASSERT_LE(end, memory_node.zones[zone_normal].first_pfn + memory_node.zones[zone_normal].spanned_pages);
    for (u32 f = start; f < end; f += page_block_pages) page_block_type_set(pfn_to_page(f), mobility_unmovable);
    EXPECT_EQ(page_range_isolate(start, end), -ebusy);
    EXPECT_NE(page_block_type(pfn_to_page(start)), u32(mobility_isolated));
    EXPECT_EQ(page_range_isolated_test(start, end), -ebusy) << "not isolated";
    page_block_isolate(pfn_to_page(start));
    page_block_type_set(pfn_to_page(busy), mobility_isolated);  // isolated, but a page is held
    EXPECT_EQ(page_range_isolated_test(start, end), -ebusy);
    page_block_unisolate(pfn_to_page(start));
    page_block_type_set(pfn_to_page(busy), mobility_unmovable);
    EXPECT_EQ(page_block_type(pfn_to_page(busy)), u32(mobility_unmovable));
    pages_free_block(p, 0);
    cpu_page_lists_drain_local();
    ASSERT_EQ(page_range_isolate(start, end), 0);
    for (u32 f = start; f < end; f += page_block_pages)
        EXPECT_EQ(page_block_type(pfn_to_page(f)), u32(mobility_isolated));
    EXPECT_EQ(page_range_isolated_test(start, end), 0) << "every frame is free";
    page_record* held = pages_alloc(alloc_kernel, 0);  // isolated blocks give nothing out
    EXPECT_TRUE(held == nullptr || page_to_pfn(held) < start || page_to_pfn(held) >= end);
    if (held) pages_free_block(held, 0);
    page_range_unisolate(start, end);
    for (u32 f = start; f < end; f += page_block_pages)
        EXPECT_EQ(page_block_type(pfn_to_page(f)), u32(mobility_movable));
    EXPECT_EQ(page_allocator_check(), "");
}

TEST_F(tunables_test, system_information_counts_bytes_below_4_gib_and_pages_above) {
    u32 saved = ram_pages_total;
    system_info_record info;
    ram_pages_total = 0xfffff;  // 4 GiB less a page: fits in bytes
    system_info_fill(&info);
    EXPECT_EQ(info.mem_unit, 1u);
    EXPECT_EQ(info.total_ram, 0xfffffu << 12);
    ram_pages_total = 0x100000;  // 4 GiB: pages
    system_info_fill(&info);
    EXPECT_EQ(info.mem_unit, 4096u);
    EXPECT_EQ(info.total_ram, 0x100000u);
    EXPECT_EQ(info.total_swap, 0u);
    EXPECT_LE(info.free_ram, info.total_ram);
    ram_pages_total = saved;
}

}  // namespace
}  // namespace kern
