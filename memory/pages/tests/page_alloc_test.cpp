// The page allocator on a fake node: invariants under random runs, splitting and merging,
// per-CPU batching, watermarks and reserves, mobility fallback and bad input.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "memory/host/testing/fake_node.h"

namespace kern {
namespace {

using page_alloc_test = fake_node_test;

u32 blocks_of_order(int zone, int order) { return memory_node.zones[zone].free_area[order].count; }

TEST(page_record_layout, sizes) {
    static_assert(sizeof(page_record) == 32);
    static_assert(offsetof(page_record, private_word) == 28);
}

TEST_F(page_alloc_test, fresh_node_is_consistent_and_counts_every_frame) {
    EXPECT_EQ(page_allocator_check(), "");
    EXPECT_EQ(free_pages_everywhere(), fake_frame_limit - fake_first_pfn);
    EXPECT_EQ(memory_node.zones[zone_dma].present_pages, fake_dma_end - fake_first_pfn);
    // The zone list runs from the highest populated zone down.
    EXPECT_EQ(memory_node.zonelist.entries[0].zone_idx, zone_normal);
    EXPECT_EQ(memory_node.zonelist.entries[1].zone_idx, zone_dma);
    EXPECT_EQ(memory_node.zonelist.entries[2].zone, nullptr);
}

TEST_F(page_alloc_test, random_run_keeps_invariants_and_restores_every_count) {
    u32 before = free_pages_everywhere();
    std::vector<u32> orders_before;
    for (int z = 0; z < 2; z++)
        for (int o = 0; o < order_count; o++) orders_before.push_back(blocks_of_order(z, o));
    std::mt19937 rng(7);
    struct held { page_record* page; unsigned order; };
    std::vector<held> live;
    for (int step = 0; step < 3000; step++) {
        if (live.empty() || rng() % 3) {
            unsigned order = rng() % 4 == 0 ? rng() % (max_order + 1) : rng() % 3;
            allocation_flags f = alloc_kernel | alloc_no_warn;
            switch (rng() % 4) {
                case 0: f |= alloc_cold; break;
                case 1: f |= alloc_movable; break;
                case 2: f |= alloc_dma; break;
                default: break;
            }
            if (page_record* p = pages_alloc(f, order)) live.push_back({p, order});
        } else {
            size_t i = rng() % live.size();
            pages_free_block(live[i].page, live[i].order);
            live.erase(live.begin() + long(i));
        }
        ASSERT_EQ(page_allocator_check(), "") << "after step " << step;
    }
    for (auto& h : live) pages_free_block(h.page, h.order);
    for (int cpu = 0; cpu < max_cpus; cpu++) cpu_page_lists_drain(cpu);
    EXPECT_EQ(page_allocator_check(), "");
    EXPECT_EQ(free_pages_everywhere(), before);
    // Everything merged back: the same blocks of every order as at the start.
    std::vector<u32> orders_after;
    for (int z = 0; z < 2; z++)
        for (int o = 0; o < order_count; o++) orders_after.push_back(blocks_of_order(z, o));
    EXPECT_EQ(orders_after, orders_before);
}

TEST_F(page_alloc_test, split_and_merge_across_every_order) {
    for (unsigned order = 0; order <= unsigned(max_order); order++) {
        u32 tens = blocks_of_order(zone_normal, max_order);
        page_record* p = pages_alloc(alloc_kernel | alloc_movable, order);
        ASSERT_NE(p, nullptr) << order;
        EXPECT_EQ(page_to_pfn(p) & ((1u << order) - 1), 0u);
        EXPECT_EQ(page_allocator_check(), "");
        pages_free_block(p, order);
        cpu_page_lists_drain_local();
        EXPECT_EQ(blocks_of_order(zone_normal, max_order), tens) << order;
        EXPECT_EQ(page_allocator_check(), "");
    }
}

TEST_F(page_alloc_test, two_order0_buddies_merge_into_an_order10_block) {
    // Take one order-10 block, split it by hand into pages, free them all straight to the
    // buddy lists: the last two buddies complete the 1024-page block again.
    u32 tens = blocks_of_order(zone_normal, max_order);
    page_record* p = pages_alloc(alloc_kernel | alloc_movable, max_order);
    ASSERT_NE(p, nullptr);
    page_block_split(p, max_order);
    for (u32 i = 0; i < 1024; i++) {
        ASSERT_TRUE(page_ref_put_test(p + i));
        pages_free_to_buddy(p + i, 0);
    }
    EXPECT_EQ(blocks_of_order(zone_normal, max_order), tens);
    EXPECT_EQ(page_allocator_check(), "");
}

TEST_F(page_alloc_test, buddy_in_another_zone_never_merges) {
    // Frame 4095 (DMA, last) and 4096 (normal, first) are order-0 buddies within a group of
    // 2048 only by arithmetic of larger orders: 4095 ^ 1 = 4094. Use 4096's order-12 view
    // instead: the DMA zone's last order-10 block (3072) and the normal zone's first (4096)
    // are in different zones and must stay apart.
    EXPECT_EQ(pfn_to_page(3072)->map_count, map_count_buddy);
    EXPECT_EQ(pfn_to_page(4096)->map_count, map_count_buddy);
    EXPECT_EQ(pfn_to_page(3072)->private_word, u32(max_order));
    EXPECT_EQ(page_allocator_check(), "");
}

TEST_F(page_alloc_test, unaligned_end_of_the_record_array_is_never_read) {
    // The last frames (7936..7999) form blocks of order <= 6 whose larger buddies lie beyond
    // the array (ASan would see the read). Take and give back every one of them.
    std::vector<page_record*> pages;
    while (page_record* p = pages_alloc(alloc_kernel | alloc_no_warn, 0)) pages.push_back(p);
    for (auto* p : pages) pages_free_block(p, 0);
    for (int cpu = 0; cpu < max_cpus; cpu++) cpu_page_lists_drain(cpu);
    EXPECT_EQ(free_pages_everywhere(), fake_frame_limit - fake_first_pfn);
    EXPECT_EQ(page_allocator_check(), "");
}

TEST_F(page_alloc_test, per_cpu_list_refills_and_returns_in_batches) {
    zone_record* z = &memory_node.zones[zone_normal];
    cpu_page_set* set = per_cpu_ptr(z->cpu_sets, 0);
    // 3904 pages: the batch rule gives 0, so high 0 and batch 1.
    EXPECT_EQ(cpu_batch_size(3904), 0u);
    EXPECT_EQ(cpu_batch_size(262144), 31u);
    EXPECT_EQ(cpu_batch_size(2048), 0u);
    cpu_page_set_init(set, 4);  // high 24, batch 4
    EXPECT_EQ(set->high, 24u);
    long free0 = zone_stat_read(z, stat_free_pages);
    page_record* p = pages_alloc(alloc_kernel, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(set->count, 3u);  // a batch of 4 came in, one went out
    EXPECT_EQ(zone_stat_read(z, stat_free_pages), free0 - 4);
    std::vector<page_record*> pages{p};
    for (int i = 0; i < 30; i++) pages.push_back(pages_alloc(alloc_kernel, 0));
    for (auto* q : pages) {
        pages_free_block(q, 0);
        EXPECT_LT(set->count, set->high);
        ASSERT_EQ(page_allocator_check(), "");
    }
    cpu_page_lists_drain_local();
    EXPECT_EQ(zone_stat_read(z, stat_free_pages), free0);
}

TEST_F(page_alloc_test, cold_requests_use_the_tail_of_the_list) {
    zone_record* z = &memory_node.zones[zone_normal];
    cpu_page_set* set = per_cpu_ptr(z->cpu_sets, 0);
    cpu_page_set_init(set, 8);
    page_record* a = pages_alloc(alloc_kernel, 0);
    page_record* b = pages_alloc(alloc_kernel, 0);
    pages_free_block(a, 0);
    pages_free_block(b, 0);  // b hot at the head, a behind it
    list_node* l = &set->lists[mobility_unmovable];
    EXPECT_EQ(list_entry(l->next, page_record, link), b);
    page_record* last = list_entry(l->prev, page_record, link);
    EXPECT_EQ(pages_alloc(alloc_kernel | alloc_cold, 0), last);
    EXPECT_EQ(pages_alloc(alloc_kernel, 0), b);
}

struct mark_case {
    long free_pages;
    u32 mark, mode, reserve;
    bool pass;
};

TEST_F(page_alloc_test, watermark_test_table) {
    zone_record* z = &memory_node.zones[zone_normal];
    // For min 100 an atomic request (high priority and harder) needs more than
    // 100 - 50 - 50 / 4 = 38 pages, plus the reserve.
    const mark_case cases[] = {
        {101, 100, 0, 0, true},  {100, 100, 0, 0, false},
        {51, 100, mode_high, 0, true}, {50, 100, mode_high, 0, false},
        {39, 100, mode_high | mode_harder, 0, true}, {38, 100, mode_high | mode_harder, 0, false},
        {49, 100, mode_high | mode_harder, 10, true}, {48, 100, mode_high | mode_harder, 10, false},
    };
    for (const auto& c : cases) {
        z->reserve[zone_normal] = c.reserve;
        EXPECT_EQ(zone_watermark_test(z, 0, c.mark, zone_normal, c.mode, c.free_pages), c.pass)
            << c.free_pages << " mode " << c.mode << " reserve " << c.reserve;
    }
    z->reserve[zone_normal] = 0;
}

TEST_F(page_alloc_test, higher_orders_need_free_blocks_of_their_size) {
    zone_record* z = &memory_node.zones[zone_normal];
    // All free pages as order-0 blocks: an order-1 request fails the per-order step.
    long free = 1000;
    u32 saved = z->free_area[0].count;
    z->free_area[0].count = 1000;
    EXPECT_TRUE(zone_watermark_test(z, 0, 100, zone_normal, 0, free));
    EXPECT_FALSE(zone_watermark_test(z, 1, 100, zone_normal, 0, free));
    z->free_area[0].count = saved;
}

TEST_F(page_alloc_test, lowmem_reserves_and_watermarks_follow_the_rules) {
    zone_record* dma = &memory_node.zones[zone_dma];
    zone_record* normal = &memory_node.zones[zone_normal];
    EXPECT_EQ(dma->reserve[zone_normal], normal->present_pages / 256);
    EXPECT_EQ(dma->reserve[zone_dma], 0u);
    lower_zone_ratio[0] = 0;
    lowmem_reserve_setup();
    EXPECT_EQ(lower_zone_ratio[0], 1);
    EXPECT_EQ(dma->reserve[zone_normal], normal->present_pages);
    lower_zone_ratio[0] = 256;
    lowmem_reserve_setup();
    // free_floor_kb split by present pages, low = min + tmp/4, high = min + tmp/2.
    u32 saved = free_floor_kb;
    free_floor_kb = 4096;
    zone_watermarks_setup();
    u32 lowmem = dma->present_pages + normal->present_pages;
    u32 tmp = u32(u64(1024) * normal->present_pages / lowmem);
    EXPECT_EQ(normal->watermark[wmark_min], tmp);
    EXPECT_EQ(normal->watermark[wmark_low], tmp + tmp / 4);
    EXPECT_EQ(normal->watermark[wmark_high], tmp + tmp / 2);
    EXPECT_EQ(page_allocator_check(), "");
    free_floor_kb = saved;
    zone_watermarks_setup();
}

TEST_F(page_alloc_test, atomic_requests_dig_below_the_min_mark_and_normal_ones_stop) {
    // Exhaust with ordinary requests, then atomic ones still get pages from the reserve part.
    std::vector<page_record*> pages;
    while (page_record* p = pages_alloc(alloc_kernel | alloc_no_warn | alloc_movable, 0)) pages.push_back(p);
    long normal_left = zone_stat_read(&memory_node.zones[zone_normal], stat_free_pages);
    EXPECT_GT(normal_left, 0);
    size_t atomic = 0;
    while (page_record* p = pages_alloc(alloc_atomic | alloc_no_warn, 0)) {
        pages.push_back(p);
        atomic++;
    }
    EXPECT_GT(atomic, 0u);
    EXPECT_EQ(page_allocator_check(), "");
    for (auto* p : pages) pages_free_block(p, 0);
    for (int cpu = 0; cpu < max_cpus; cpu++) cpu_page_lists_drain(cpu);
    EXPECT_EQ(free_pages_everywhere(), fake_frame_limit - fake_first_pfn);
}

TEST_F(page_alloc_test, dma_requests_stay_in_the_dma_zone) {
    for (int i = 0; i < 50; i++) {
        page_record* p = pages_alloc(alloc_kernel | alloc_dma, unsigned(i % 3));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(page_zone_index(p), zone_dma);
        EXPECT_LT(page_to_pfn(p), fake_dma_end);
    }
}

TEST_F(page_alloc_test, fallback_claims_a_movable_block_for_unmovable_requests) {
    // Every block starts movable; the first unmovable order-5 request steals from a movable
    // order-10 block and claims its 512-page block.
    page_record* p = pages_alloc(alloc_kernel, 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(page_block_type(p), u32(mobility_unmovable));
    // The rest of the split block went to the unmovable lists.
    zone_record* z = page_zone(p);
    EXPECT_FALSE(list_empty(&z->free_area[5].lists[mobility_unmovable]));
    EXPECT_EQ(page_allocator_check(), "");
    // A small steal (order < 4) of a reclaimable... leaves an unmovable block unmoved only
    // for types other than reclaimable: a reclaimable one claims.
    page_record* r = pages_alloc(alloc_kernel | alloc_reclaimable, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(page_allocator_check(), "");
}

TEST_F(page_alloc_test, reserve_blocks_and_isolated_pages_on_free) {
    zone_record* z = &memory_node.zones[zone_normal];
    // Mark one block isolated: its pages bypass the per-CPU list.
    page_record* p = pages_alloc(alloc_kernel | alloc_movable, 0);
    ASSERT_NE(p, nullptr);
    u32 saved = page_block_type(p);
    page_block_type_set(p, mobility_isolated);
    long free0 = zone_stat_read(z, stat_free_pages);
    u32 count0 = per_cpu_ptr(z->cpu_sets, 0)->count;
    pages_free_block(p, 0);
    EXPECT_EQ(zone_stat_read(z, stat_free_pages), free0 + 1);
    EXPECT_EQ(per_cpu_ptr(z->cpu_sets, 0)->count, count0);
    page_block_type_set(p, saved);
    // A page of a reserve block goes to the movable per-CPU list.
    page_record* q = pages_alloc(alloc_kernel | alloc_movable, 0);
    u32 saved_q = page_block_type(q);
    page_block_type_set(q, mobility_reserve);
    cpu_page_set_init(per_cpu_ptr(page_zone(q)->cpu_sets, 0), 8);  // keep freed pages on the list
    pages_free_block(q, 0);
    EXPECT_EQ(list_entry(per_cpu_ptr(page_zone(q)->cpu_sets, 0)->lists[mobility_movable].next, page_record, link), q);
    page_block_type_set(q, saved_q);
    EXPECT_EQ(page_allocator_check(), "");
}

TEST_F(page_alloc_test, bad_requests_get_null) {
    u32 before = free_pages_everywhere();
    EXPECT_EQ(pages_alloc(alloc_kernel, 11), nullptr);
    EXPECT_EQ(pages_alloc(alloc_kernel | alloc_no_warn, 40), nullptr);
    EXPECT_EQ(free_pages_everywhere(), before);
    EXPECT_EQ(page_allocator_check(), "");
}

TEST_F(page_alloc_test, every_zone_bit_value_gets_a_page_of_its_tables_zone) {
    // The zone table maps every value of the low four bits; the fake node has no high memory
    // or movable zone, so those fall back to the normal zone.
    const int want[16] = {zone_normal, zone_dma, zone_normal, zone_dma, zone_normal, zone_dma, zone_dma, zone_dma,
                          zone_normal, zone_dma, zone_normal, zone_dma, zone_normal, zone_dma, zone_dma, zone_dma};
    for (u32 bits = 0; bits < 16; bits++) {
        page_record* p = pages_alloc(alloc_kernel | bits, 0);
        ASSERT_NE(p, nullptr) << bits;
        EXPECT_EQ(page_zone_index(p), want[bits]) << bits;
        pages_free_block(p, 0);
    }
    // Both mobility bits: a caller's slip, served as movable.
    page_record* p = pages_alloc(alloc_kernel | alloc_movable | alloc_reclaimable, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(page_block_type(p), u32(mobility_movable));
    pages_free_block(p, 0);
    EXPECT_EQ(page_allocator_check(), "");
}

TEST_F(page_alloc_test, dead_cpus_pages_and_event_counts_are_taken_over) {
    zone_record* z = &memory_node.zones[zone_normal];
    struct {
        unsigned long event;
        bool taken;
    } cases[] = {{7, true}, {0x17, true}, {2, false}, {5, false}};
    cpu_page_set_init(per_cpu_ptr(z->cpu_sets, 1), 4);  // keep freed pages on CPU 1's list
    for (const auto& c : cases) {
        host_set_current_cpu(1);
        page_record* p = pages_alloc(alloc_kernel, 0);
        pages_free_block(p, 0);
        u32 cached = per_cpu_ptr(z->cpu_sets, 1)->count;
        ASSERT_GT(cached, 0u);
        u64 freed = memory_event_sum(ev_pages_freed);
        u32 on_1 = per_cpu(memory_events, 1)[ev_pages_freed];
        host_set_current_cpu(0);
        EXPECT_EQ(page_alloc_cpu_event(nullptr, c.event, reinterpret_cast<void*>(1)), 1);
        EXPECT_EQ(per_cpu_ptr(z->cpu_sets, 1)->count, c.taken ? 0u : cached) << c.event;
        EXPECT_EQ(per_cpu(memory_events, 1)[ev_pages_freed], c.taken ? 0u : on_1) << c.event;
        EXPECT_EQ(memory_event_sum(ev_pages_freed), freed) << c.event;
    }
    for (int cpu = 0; cpu < max_cpus; cpu++) cpu_page_lists_drain(cpu);
    EXPECT_EQ(free_pages_everywhere(), fake_frame_limit - fake_first_pfn);
    EXPECT_EQ(page_allocator_check(), "");
}

TEST_F(page_alloc_test, double_free_and_bad_pages_are_caught) {
    page_record* p = pages_alloc(alloc_kernel, 0);
    pages_free_block(p, 0);
    u32 before = free_pages_everywhere();
    pages_free_block(p, 0);  // count already 0
    EXPECT_EQ(free_pages_everywhere(), before);
    page_record* b = pages_alloc(alloc_kernel, 2);
    pages_free_block(b, 2);
    before = free_pages_everywhere();
    pages_free_to_buddy(b, 2);  // straight to the buddy lists again: map count -128 is caught
    EXPECT_EQ(free_pages_everywhere(), before);
    EXPECT_EQ(page_allocator_check(), "");
    // A page still on an LRU list is reported and not reused.
    page_record* l = pages_alloc(alloc_kernel, 0);
    page_flag_set(l, pg_lru);
    before = free_pages_everywhere();
    pages_free_block(l, 0);
    EXPECT_EQ(free_pages_everywhere(), before);
    EXPECT_EQ(page_allocator_check(), "");
}

TEST_F(page_alloc_test, memory_type_bits_survive_free_and_are_not_bad) {
    page_record* p = pages_alloc(alloc_kernel, 0);
    p->flags |= page_flag(pg_memtype_low) | page_flag(pg_referenced);
    u32 before = free_pages_everywhere();
    pages_free_block(p, 0);
    EXPECT_EQ(free_pages_everywhere(), before + 1);
    EXPECT_TRUE(page_flag_test(p, pg_memtype_low));
    EXPECT_FALSE(page_flag_test(p, pg_referenced));
    EXPECT_EQ(pages_alloc(alloc_kernel, 0), p);  // handed out again, type kept
}

TEST_F(page_alloc_test, compound_blocks_and_exact_allocations) {
    page_record* p = pages_alloc(alloc_kernel | alloc_compound, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(page_flag_test(p, pg_head));
    EXPECT_EQ(compound_order(p), 3);
    EXPECT_EQ(compound_head(p + 5), p);
    u32 before = free_pages_everywhere();
    page_ref_drop(p + 5);  // through the head's destructor
    EXPECT_EQ(free_pages_everywhere(), before + 8);
    EXPECT_FALSE(page_flag_test(p + 5, pg_tail));
    // Five pages: order 3, pages 5..7 freed at once.
    before = free_pages_everywhere();
    void* a = pages_alloc_exact(5 * page_size, alloc_kernel);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(free_pages_everywhere(), before - 5);
    pages_free_exact(a, 5 * page_size);
    EXPECT_EQ(free_pages_everywhere(), before);
    void* z = page_get_zeroed(alloc_kernel);
    ASSERT_NE(z, nullptr);
    for (u32 i = 0; i < page_size; i++) ASSERT_EQ(static_cast<u8*>(z)[i], 0);
    pages_free_by_address(z, 0);
    pages_free_by_address(nullptr, 0);
    EXPECT_EQ(page_allocator_check(), "");
}

TEST_F(page_alloc_test, holes_in_the_map_are_never_handed_out) {
    fake_node_build(false, 5000, 5100);
    std::vector<page_record*> pages;
    while (page_record* p = pages_alloc(alloc_kernel | alloc_no_warn | alloc_movable, 0)) {
        EXPECT_FALSE(page_to_pfn(p) >= 5000 && page_to_pfn(p) < 5100);
        pages.push_back(p);
    }
    for (auto* p : pages) pages_free_block(p, 0);
    for (int cpu = 0; cpu < max_cpus; cpu++) cpu_page_lists_drain(cpu);
    EXPECT_EQ(free_pages_everywhere(), fake_frame_limit - fake_first_pfn - 100);
    EXPECT_EQ(page_allocator_check(), "");
}

}  // namespace
}  // namespace kern
