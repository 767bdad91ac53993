// The per-CPU allocator's area maps as a table of carves and releases, map growth, and on a
// fake node chunks beyond the first: populated for every CPU, zeroed, and reclaimed when
// wholly free.
#include <gtest/gtest.h>

#include <vector>

#include "base/lib/radix_tree.h"
#include "memory/host/testing/fake_node.h"
#include "memory/host/testing/kvirt_node.h"
#include "memory/objects/kvirt_area.h"
#include "memory/objects/percpu_alloc.h"
#include "sched/core/run_queue.h"

namespace kern {
namespace {

struct map_row {
    const char* what;
    std::vector<s32> before;
    int size, align;  // carve; size 0: release of `align` (the offset)
    int result;
    std::vector<s32> after;
    int hint;
};

// A chunk whose map is the row's: carve or release, then compare.
TEST(percpu_map, carves_and_releases) {
    percpu_first_chunk_init();
    const map_row rows[] = {
        {"4 bytes aligned 8 after a 4-byte block leave a free head", {-4, 60}, 4, 8, 8, {-4, 4, -4, 52}, 52},
        {"a head after a free block joins it", {-4, 4, 40}, 8, 16, 16, {-4, 12, -8, 24}, 24},
        {"a head below 4 bytes joins the allocated block before", {-6, 40}, 8, 8, 8, {-8, -8, 30}, 30},
        {"a tail below 4 bytes stays in the allocation", {-4, 10, -2}, 8, 4, 4, {-4, -10, -2}, 0},
        {"nothing fits: the hint is exact", {-4, 6, -4, 5}, 8, 4, -1, {-4, 6, -4, 5}, 6},
        {"the middle of three free-neighboured areas merges all", {4, -8, 4}, 0, 4, 0, {16}, 16},
        {"a release merges with the previous free block only", {-4, 4, -8, -4}, 0, 8, 0, {-4, 12, -4}, 12},
    };
    for (const map_row& r : rows) {
        std::vector<s32> map(r.before);
        map.resize(map.size() + 4);
        percpu_chunk_record c{};
        list_init(&c.list);
        c.map = map.data();
        c.map_used = int(r.before.size());
        c.map_alloc = int(map.size());
        for (s32 e : r.before) c.free_size += e > 0 ? e : 0;
        c.contig_hint = r.size ? 0x7fff : 0;
        if (r.size)
            EXPECT_EQ(percpu_area_carve(&c, r.size, r.align), r.result) << r.what;
        else
            percpu_area_release(&c, r.align);
        EXPECT_EQ(std::vector<s32>(map.begin(), map.begin() + c.map_used), r.after) << r.what;
        if (r.hint) {
            EXPECT_EQ(c.contig_hint, r.hint) << r.what;
        }
        s32 free = 0;
        for (int i = 0; i < c.map_used; i++) free += map[i] > 0 ? map[i] : 0;
        EXPECT_EQ(c.free_size, free) << r.what;
        list_del_init(&c.list);
    }
}

class percpu_test : public fake_slab_test {
protected:
    void SetUp() override {
        fake_slab_test::SetUp();
        saved_online = kvirt_node_start();
    }
    void TearDown() override {
        percpu_host_forget_dynamic_chunks();
        kvirt_node_stop(saved_online);
        fake_slab_test::TearDown();
    }
    u32 saved_online = 0;
};

TEST_F(percpu_test, a_full_map_grows_by_doubling_and_keeps_its_entries) {
    std::vector<s32> map = {-4, 8, -4};
    percpu_chunk_record c{};
    c.map = static_cast<s32*>(sized_alloc(3 * sizeof(s32), alloc_kernel));
    memcpy(c.map, map.data(), 3 * sizeof(s32));
    c.map_used = 3;
    c.map_alloc = 3;
    EXPECT_EQ(percpu_map_extend(&c, 16), 0);
    EXPECT_EQ(c.map_alloc, 16);
    EXPECT_EQ(std::vector<s32>(c.map, c.map + 3), map);
    EXPECT_EQ(percpu_map_extend(&c, 8), 0) << "a smaller size changes nothing";
    EXPECT_EQ(c.map_alloc, 16);
    object_free(c.map);
}

// Reads CPU `cpu`'s copy of a dynamic area through the page mapped there.
u32 copy_word(void* p, int cpu) {
    uptr a = uptr(p) + percpu_base_address - uptr(__start_percpu_data) + percpu_unit_offsets[cpu];
    page_record* page = kvirt_to_page(reinterpret_cast<void*>(a));
    return page ? *reinterpret_cast<u32*>(static_cast<char*>(page_address(page)) + (a & 0xfff)) : 0xdeadu;
}

TEST_F(percpu_test, chunks_beyond_the_first_are_populated_zeroed_and_reclaimed) {
    u32 free_before = free_pages_everywhere();
    std::vector<void*> areas;
    void* dynamic = nullptr;
    while (areas.size() < 64) {
        void* p = percpu_area_alloc(4096, 4096);
        ASSERT_NE(p, nullptr);
        areas.push_back(p);
        if (!percpu_is_static_address(p)) {
            dynamic = p;
            if (areas.size() > 20) break;
        }
    }
    ASSERT_NE(dynamic, nullptr);
    for (int cpu = 0; cpu < max_cpus; cpu++) EXPECT_EQ(copy_word(dynamic, cpu), 0u) << cpu;
    // Every CPU's unit of the new chunk has pages of its own.
    EXPECT_NE(copy_word(dynamic, 0), 0xdeadu);
    uptr a0 = uptr(dynamic) + percpu_base_address - uptr(__start_percpu_data);
    EXPECT_NE(kvirt_to_page(reinterpret_cast<void*>(a0 + percpu_unit_offsets[0])),
              kvirt_to_page(reinterpret_cast<void*>(a0 + percpu_unit_offsets[1])));
    EXPECT_NE(percpu_address_to_phys(reinterpret_cast<void*>(a0)), 0u);
    for (void* p : areas) percpu_area_free(p);
    // One wholly free chunk is kept; a second one would be reclaimed.
    void* more[12];
    for (void*& p : more) p = percpu_area_alloc(32768, 4096);
    for (void* p : more) ASSERT_NE(p, nullptr);
    for (void* p : more) percpu_area_free(p);
    int free_chunks = 0;
    list_for_each(p, &percpu_slots[percpu_slot_count - 1]) free_chunks++;
    EXPECT_GE(free_chunks, 2);
    percpu_reclaim(nullptr);
    free_chunks = 0;
    list_for_each(p, &percpu_slots[percpu_slot_count - 1]) free_chunks++;
    EXPECT_EQ(free_chunks, 1);
    kvirt_purge_lazy();
    cpu_page_lists_drain_local();
    // What stays: the kept chunk's pages, range tables and record slabs.
    EXPECT_GE(free_pages_everywhere() + max_cpus * percpu_unit_pages + 64, free_before);
}

}  // namespace
}  // namespace kern
