// Kernel virtual ranges and areas on a fake node: the free-space cache, lazy release and its
// purge thresholds, per-CPU blocks, congruent placements, byte access over gaps, guard pages
// and remaps, and the checks of mapping into user regions.
#include <gtest/gtest.h>

#include <vector>

#include "memory/space/address_space.h"
#include "memory/host/testing/fake_node.h"
#include "memory/host/testing/kvirt_node.h"
#include "memory/objects/kvirt_area.h"
#include "base/lib/radix_tree.h"
#include "sched/rcu/rcu.h"
#include "memory/space/pagetable.h"
#include "sched/core/run_queue.h"
#include "x86/paging/fixmap.h"

namespace kern {
namespace {

u32 host_flushes;

// Last-level tables of the range (they stay once made).
u32 range_tables() {
    u32 n = 0;
    for (uptr a = kvirt_range_start() & ~(span_2m - 1); a < kvirt_range_end(); a += span_2m)
        n += kernel_middle_table()[(a - kernel_linear_base) >> 21] != 0;
    return n;
}

class kvirt_test : public fake_slab_test {
protected:
    void SetUp() override {
        fake_slab_test::SetUp();
        host_flushes = 0;
        saved_online = kvirt_node_start([] { host_flushes++; });
    }
    void TearDown() override {
        kvirt_node_stop(saved_online);
        fake_slab_test::TearDown();
    }
    kvirt_range_record* find(uptr pages, uptr align = 4096) {
        return kvirt_area_find(pages * 4096, align, kvirt_range_start(), kvirt_range_end(), alloc_kernel);
    }
    void release(kvirt_range_record* r) {
        spinlock_guard g(kvirt_range_lock);
        kvirt_range_release(r);
    }
    u32 saved_online = 0;
};

TEST_F(kvirt_test, the_range_lies_between_the_gap_and_the_persistent_map) {
    EXPECT_EQ(kvirt_range_start(), high_memory_limit + 0x800000);
    EXPECT_EQ(kvirt_range_end(), 0xff9fe000u);  // the persistent map's base less two pages
    EXPECT_TRUE(kvirt_range_contains(kvirt_range_start()));
    EXPECT_FALSE(kvirt_range_contains(kvirt_range_end()));
}

TEST_F(kvirt_test, searches_continue_from_the_cache_and_smaller_requests_find_holes_below) {
    kvirt_range_record* a = find(4);
    kvirt_range_record* b = find(4);
    kvirt_range_record* c = find(4);
    ASSERT_FALSE(is_err(a) || is_err(b) || is_err(c));
    EXPECT_EQ(a->start, kvirt_range_start());
    EXPECT_EQ(b->start, a->end);  // adjacent: the walk began at the last reservation
    EXPECT_EQ(c->start, b->end);
    // Releasing the latest moves the cache to its predecessor: the next search reuses its place.
    uptr c_start = c->start;
    release(c);
    kvirt_range_record* c2 = find(4);
    EXPECT_EQ(c2->start, c_start);
    // A hole below the cached node serves a smaller request once a larger one walked past it.
    release(a);
    kvirt_range_record* big = find(8);  // too big for a's hole: walks past it and notes it
    EXPECT_EQ(big->start, c2->end);
    kvirt_range_record* small = find(2);
    EXPECT_EQ(small->start, kvirt_range_start());
    // A range that ends below the cached start drops the cache.
    kvirt_range_record* high = kvirt_area_find(4096, 4096, kvirt_range_start() + 0x1000000, kvirt_range_end(), 0);
    EXPECT_EQ(high->start, kvirt_range_start() + 0x1000000);
    release(small);
    kvirt_range_record* again = find(1);
    EXPECT_EQ(again->start, kvirt_range_start());
    for (kvirt_range_record* r : {b, c2, big, high, again}) release(r);
    EXPECT_TRUE(list_empty(&kvirt_range_list));
}

TEST_F(kvirt_test, alignment_and_an_exhausted_span_purge_once_before_refusing) {
    kvirt_range_record* a = find(1);
    kvirt_range_record* b = find(1, 0x10000);
    EXPECT_EQ(b->start % 0x10000, 0u);
    EXPECT_GE(b->start, a->end);
    uptr s = kvirt_range_start() + 0x2000000;
    kvirt_range_record* only = kvirt_area_find(0x4000, 4096, s, s + 0x4000, 0);
    ASSERT_FALSE(is_err(only));
    kvirt_range_free_lazy(only);  // still reserved until a purge
    u32 before = host_flushes;
    // The span is full: the search purges (the lazy range goes) and then succeeds.
    kvirt_range_record* next = kvirt_area_find(0x4000, 4096, s, s + 0x4000, 0);
    ASSERT_FALSE(is_err(next));
    EXPECT_EQ(next->start, s);
    EXPECT_EQ(host_flushes, before + 1);
    // Now full with a live range: one purge, then -16.
    EXPECT_EQ(kvirt_area_find(0x1000, 4096, s, s + 0x4000, 0), err_ptr<kvirt_range_record>(-ebusy));
    for (kvirt_range_record* r : {a, b, next}) release(r);
}

TEST_F(kvirt_test, lazy_release_purges_above_the_threshold_of_the_online_cpus) {
    struct row {
        u32 online;
        u32 threshold;
    };
    for (row r : {row{0x1, 8192}, row{0x3, 16384}, row{0x7, 16384}, row{0xf, 24576}}) {
        cpu_online_word = r.online;
        EXPECT_EQ(kvirt_lazy_max_pages(), r.threshold);
        u32 before = host_flushes;
        for (u32 n = 0; n < r.threshold; n += 4096) kvirt_range_free_lazy(find(4096));
        EXPECT_EQ(kvirt_lazy_pages, r.threshold);
        EXPECT_EQ(host_flushes, before) << "no purge at the threshold itself";
        kvirt_range_free_lazy(find(1));  // page threshold + 1
        EXPECT_EQ(host_flushes, before + 1);
        EXPECT_EQ(kvirt_lazy_pages, 0u);
        EXPECT_TRUE(list_empty(&kvirt_range_list));
    }
}

TEST_F(kvirt_test, small_mappings_come_from_blocks_and_larger_ones_from_ranges) {
    std::vector<page_record*> pages;
    for (int i = 0; i < 40; i++) pages.push_back(pages_alloc(alloc_kernel, 0));
    // 3 pages take an aligned run of 4: the next mapping starts 4 pages on.
    void* a = kvirt_map_ram(pages.data(), 3, -1, kvirt_kernel_prot);
    void* b = kvirt_map_ram(pages.data() + 3, 1, -1, kvirt_kernel_prot);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(uptr(a) % kvirt_block_bytes, 0u);
    EXPECT_EQ(uptr(b), uptr(a) + 4 * 4096);
    for (int i = 0; i < 3; i++) EXPECT_EQ(kvirt_to_page(static_cast<char*>(a) + i * 4096), pages[i]);
    EXPECT_EQ(kvirt_to_page(static_cast<char*>(a) + 3 * 4096), nullptr);
    // 32 pages: a block run (order 5, aligned to 32 pages); 33: a range of its own.
    void* c = kvirt_map_ram(pages.data(), 32, -1, kvirt_kernel_prot);
    EXPECT_EQ((uptr(c) - uptr(a)) % (32 * 4096), 0u);
    EXPECT_EQ(kvirt_range_lookup(uptr(c)), nullptr);
    void* d = kvirt_map_ram(pages.data(), 33, -1, kvirt_kernel_prot);
    kvirt_range_record* dr = kvirt_range_lookup(uptr(d));
    ASSERT_NE(dr, nullptr);
    EXPECT_EQ(dr->end - dr->start, 33u * 4096);
    EXPECT_EQ(kvirt_to_page(static_cast<char*>(d) + 32 * 4096), pages[32]);
    kvirt_unmap_ram(d, 33);
    EXPECT_EQ(kvirt_to_page(d), nullptr);
    EXPECT_NE(dr->flags & kvirt_lazy_flag, 0u);
    kvirt_unmap_ram(a, 3);
    kvirt_unmap_ram(b, 1);
    kvirt_unmap_ram(c, 32);
    for (page_record* p : pages) pages_free_block(p, 0);
}

TEST_F(kvirt_test, used_up_blocks_are_freed_and_fragmented_ones_purged) {
    page_record* page = pages_alloc(alloc_kernel, 0);
    std::vector<page_record*> pages(32, page);
    // Hand out all 512 pages in runs of 32, give them back: the block goes (range lazily freed).
    std::vector<void*> runs;
    for (int i = 0; i < 16; i++) runs.push_back(kvirt_map_ram(pages.data(), 32, -1, kvirt_kernel_prot));
    uptr block = uptr(runs[0]);
    for (void* r : runs) EXPECT_EQ((uptr(r) - block) / kvirt_block_bytes, 0u);
    EXPECT_TRUE(list_empty(&this_cpu(kvirt_block_queues).free)) << "a block with no free pages leaves its queue";
    for (void* r : runs) kvirt_unmap_ram(r, 32);
    kvirt_range_record* br = kvirt_range_lookup(block);
    ASSERT_NE(br, nullptr);
    EXPECT_NE(br->flags & kvirt_lazy_flag, 0u);
    // A block with pages never handed out but nothing outstanding: the fragmented purge takes it.
    void* x = kvirt_map_ram(pages.data(), 1, -1, kvirt_kernel_prot);
    kvirt_unmap_ram(x, 1);
    ASSERT_FALSE(list_empty(&this_cpu(kvirt_block_queues).free));
    kvirt_blocks_purge_fragmented(0);
    EXPECT_TRUE(list_empty(&this_cpu(kvirt_block_queues).free));
    kvirt_purge_lazy();
    EXPECT_TRUE(list_empty(&kvirt_range_list));
    pages_free_block(page, 0);
}

TEST_F(kvirt_test, stale_aliases_flush_only_after_start_up_and_when_a_block_page_is_dirty) {
    page_record* page = pages_alloc(alloc_kernel, 0);
    kvirt_initialized = 0;
    u32 before = host_flushes;
    kvirt_flush_lazy_aliases();
    EXPECT_EQ(host_flushes, before);
    kvirt_initialized = 1;
    kvirt_flush_lazy_aliases();
    EXPECT_EQ(host_flushes, before) << "nothing lazily freed, nothing dirty";
    void* a = kvirt_map_ram(&page, 1, -1, kvirt_kernel_prot);
    void* b = kvirt_map_ram(&page, 1, -1, kvirt_kernel_prot);
    kvirt_unmap_ram(a, 1);
    kvirt_flush_lazy_aliases();
    EXPECT_EQ(host_flushes, before + 1);
    kvirt_unmap_ram(b, 1);
    pages_free_block(page, 0);
}

TEST_F(kvirt_test, per_cpu_placements_are_congruent_and_lower_the_hole) {
    const uptr offsets[] = {0, 0x10000};
    const uptr sizes[] = {0x8000, 0x8000};
    uptr hole = kvirt_percpu_hole;
    kernel_virtual_area_record** areas = kvirt_percpu_areas_get(offsets, sizes, 2, 4096);
    ASSERT_NE(areas, nullptr);
    EXPECT_EQ(areas[1]->address - areas[0]->address, 0x10000u);
    EXPECT_EQ(kvirt_percpu_hole, areas[1]->address);
    EXPECT_LE(areas[1]->address + 0x8000, hole);
    EXPECT_EQ(areas[0]->size, 0x8000u);
    // A second placement fits below the hole, interleaved with the first where the gaps allow.
    kernel_virtual_area_record** more = kvirt_percpu_areas_get(offsets, sizes, 2, 4096);
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(more[1]->address - more[0]->address, 0x10000u);
    EXPECT_LE(more[1]->address + 0x8000, hole);
    kernel_virtual_area_record* all[] = {areas[0], areas[1], more[0], more[1]};
    for (auto* x : all)
        for (auto* y : all)
            if (x != y) {
                EXPECT_TRUE(x->address + x->size <= y->address || y->address + y->size <= x->address);
            }
    kvirt_percpu_areas_free(areas, 2);
    kvirt_purge_lazy();
    kvirt_percpu_areas_free(more, 2);
    kvirt_purge_lazy();
    EXPECT_TRUE(list_empty(&kvirt_range_list));
    EXPECT_EQ(kvirt_list_head, nullptr);
}

TEST_F(kvirt_test, allocations_have_a_guard_page_and_large_arrays_move_to_kernel_virtual_memory) {
    kvirt_free(kvirt_alloc(1024 * 4096));  // the caches its records and array come from
    kvirt_purge_lazy();
    cpu_page_lists_drain_local();
    u32 free_before = free_pages_everywhere() + range_tables();
    void* p = kvirt_alloc(1);
    ASSERT_NE(p, nullptr);
    kernel_virtual_area_record* a = kvirt_area_lookup(p);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size, 8192u);
    EXPECT_EQ(a->page_count, 1u);
    EXPECT_EQ(a->flags, kvirt_area_allocated);
    EXPECT_EQ(kvirt_to_page(static_cast<char*>(p) + 4096), nullptr) << "guard page";
    kvirt_range_record* r = kvirt_range_lookup(uptr(p));
    EXPECT_EQ(kvirt_area_remove(p), a);
    EXPECT_EQ(a->size, 4096u);
    EXPECT_NE(r->flags & kvirt_lazy_flag, 0u);
    pages_free_block(a->pages[0], 0);
    object_free(a->pages);
    object_free(a);

    // Up to 1024 pages the page array is an object (larger arrays: the image test).
    void* big = kvirt_alloc_zeroed(1024 * 4096);
    ASSERT_NE(big, nullptr);
    kernel_virtual_area_record* ba = kvirt_area_lookup(big);
    EXPECT_EQ(ba->page_count, 1024u);
    EXPECT_EQ(ba->flags & kvirt_area_array_in_kvirt, 0u);
    kvirt_free(big);
    kvirt_purge_lazy();
    cpu_page_lists_drain_local();
    // Every page comes back (the object caches may keep a slab of records).
    EXPECT_NEAR(double(free_pages_everywhere() + range_tables()), double(free_before), 2);
    EXPECT_EQ(kvirt_list_head, nullptr);
}

TEST_F(kvirt_test, a_release_inside_an_area_or_of_nothing_frees_nothing) {
    void* p = kvirt_alloc(3 * 4096);
    kvirt_release(static_cast<char*>(p) + 4096, true);
    kvirt_release(static_cast<char*>(p) + 1, true);
    EXPECT_NE(kvirt_area_lookup(p), nullptr);
    kvirt_free(p);
    EXPECT_EQ(kvirt_area_lookup(p), nullptr);
    kvirt_free(nullptr);
}

TEST_F(kvirt_test, io_remaps_are_aligned_to_their_size_up_to_512_kb) {
    kernel_virtual_area_record* small = kvirt_area_get(4096, kvirt_area_io_remap);
    kernel_virtual_area_record* large = kvirt_area_get(3 << 20, kvirt_area_io_remap);
    EXPECT_EQ(small->address % 8192, 0u);
    EXPECT_EQ(large->address % 0x80000, 0u);
    kvirt_area_free(small);
    kvirt_area_free(large);
}

// Slots for entries are made over the area, across a 2 MB table boundary, each slot the
// entry its address is served by.
TEST_F(kvirt_test, entry_slots_cover_the_area_with_its_tables) {
    constexpr u32 n = 600;  // more than one last-level table
    static u64* slots[n];
    kernel_virtual_area_record* area = kvirt_area_alloc_ptes(n * 4096, slots);
    ASSERT_NE(area, nullptr);
    for (u32 i = 0; i < n; i++) {
        uptr a = area->address + i * 4096;
        u64 m = pte_read(&kernel_middle_table()[(a - kernel_linear_base) >> 21]);
        ASSERT_TRUE(m & 1) << i;
        EXPECT_EQ(slots[i], &table_of(m)[(a >> 12) & 511]) << i;
    }
    kvirt_area_free(area);
    kernel_virtual_area_record* bare = kvirt_area_alloc_ptes(4096, nullptr);
    ASSERT_NE(bare, nullptr);
    kvirt_area_free(bare);
}

TEST_F(kvirt_test, reads_fill_gaps_guards_and_remaps_with_zeros_and_writes_skip_them) {
    char* a = static_cast<char*>(kvirt_alloc(4096));
    kernel_virtual_area_record* io = kvirt_area_get(4096, kvirt_area_io_remap);
    char* b = static_cast<char*>(kvirt_alloc(2 * 4096));
    ASSERT_TRUE(a && io && b);
    ASSERT_LT(uptr(a), io->address);
    ASSERT_LT(io->address, uptr(b));
    // Fill both allocations through the byte writer (the host cannot touch the addresses).
    std::vector<char> ones(3 * 4096, 1);
    EXPECT_EQ(kvirt_write(ones.data(), a, 4096), 4096u);
    EXPECT_EQ(kvirt_write(ones.data(), b, 2 * 4096), 2u * 4096);
    // From a's last bytes over its guard page, the gap and the remap into b.
    uptr from = uptr(a) + 4000, to = uptr(b) + 100;
    std::vector<char> buf(to - from, 7);
    ASSERT_EQ(kvirt_read(buf.data(), reinterpret_cast<char*>(from), u32(buf.size())), u32(buf.size()));
    for (size_t i = 0; i < buf.size(); i++) {
        uptr at = from + i;
        char want = (at < uptr(a) + 4096 || at >= uptr(b)) ? 1 : 0;
        ASSERT_EQ(buf[i], want) << std::hex << at;
    }
    // A write that only reaches the remap changes nothing and reports 0.
    EXPECT_EQ(kvirt_write(ones.data(), reinterpret_cast<char*>(io->address), 4096), 0u);
    // Starting above every area: 0.
    EXPECT_EQ(kvirt_read(buf.data(), b + 3 * 4096, 16), 0u);
    // A count that wraps past the top is cut, but the zero fill uses the count given.
    EXPECT_EQ(kvirt_read(buf.data(), reinterpret_cast<char*>(0xfffff000u), 0x2000), 0u);
    kvirt_free(a);
    kvirt_area_free(io);
    kvirt_free(b);
}

TEST_F(kvirt_test, mapping_into_a_user_region_checks_area_flag_and_size_in_64_bits) {
    void* plain = kvirt_alloc(2 * 4096);
    void* user = kvirt_alloc_user(2 * 4096);
    ASSERT_TRUE(plain && user);
    EXPECT_NE(kvirt_area_lookup(user)->flags & kvirt_area_user, 0u);
    region_record r{};
    r.start = 0x10000000;
    r.end = r.start + 2 * 4096;
    EXPECT_EQ(kvirt_map_to_user(&r, plain, 0), -einval) << "no user flag";
    EXPECT_EQ(kvirt_map_to_user(&r, static_cast<char*>(user) + 1, 0), -einval);
    r.end = r.start + 3 * 4096;
    EXPECT_EQ(kvirt_map_to_user(&r, user, 0), -einval) << "one page larger than the area";
    r.end = r.start + 4096;
    EXPECT_EQ(kvirt_map_to_user(&r, user, 2), -einval);
    // 4096 + 0xfffff * 4096 is 2^32: in 32 bits it would wrap to 0 and pass.
    EXPECT_EQ(kvirt_map_to_user(&r, user, 0xfffff), -einval);
    kvirt_free(plain);
    kvirt_free(user);
}

}  // namespace
}  // namespace kern
