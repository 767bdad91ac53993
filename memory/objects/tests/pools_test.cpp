// Reserve pools (order of tries, the reserve, frees back to it or to the source, resizing),
// small-block DMA pools (layouts with and without a boundary, the refused frees) and the block
// services (resizing, duplicating, bounded copies).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "memory/objects/dma_pool.h"
#include "memory/host/testing/fake_node.h"
#include "memory/objects/reserve_pool.h"

namespace kern {
namespace {

using pools_test = fake_slab_test;

// A backing allocator that records the flags of each try and fails while told to.
struct source {
    // Filled before the failure check, so refused tries are recorded too.
    std::vector<allocation_flags> tries;
    bool failing = false;
    // Elements handed out and not yet returned, including those that sit in a pool's reserve.
    int live = 0;
};
// Only records the flags it was given; the block itself is taken with alloc_kernel, so a null
// result comes from the failing switch and not from the flags under test.
void* source_alloc(allocation_flags flags, void* data) {
    auto* s = static_cast<source*>(data);
    s->tries.push_back(flags);
    if (s->failing) return nullptr;
    s->live++;
    return sized_alloc(32, alloc_kernel);
}
void source_free(void* e, void* data) {
    static_cast<source*>(data)->live--;
    object_free(e);
}

TEST_F(pools_test, an_atomic_request_tries_the_source_then_the_reserve_then_the_source_again) {
    source src;
    reserve_pool_record* pool = reserve_pool_create(2, source_alloc, source_free, &src);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->current, 2);
    // Creation called the source twice to fill the reserve; those tries must not mix with the ones
    // examined below.
    src.tries.clear();
    src.failing = true;
    // With the source failing, both elements come out of the reserve and take it from 2 to 0.
    void* a = reserve_pool_alloc(pool, alloc_atomic);
    void* b = reserve_pool_alloc(pool, alloc_atomic);
    EXPECT_TRUE(a && b);
    EXPECT_EQ(pool->current, 0);
    src.tries.clear();
    EXPECT_EQ(reserve_pool_alloc(pool, alloc_atomic), nullptr) << "no sleeping without 0x10";
    // Atomic flags have nothing to drop: one try, never with emergency reserves or retries.
    ASSERT_EQ(src.tries.size(), 1u);
    EXPECT_EQ(src.tries[0], allocation_flags(alloc_atomic | 0x11200));
    // I/O allowed: first without sleep and I/O, then (the reserve empty) with the full flags.
    src.tries.clear();
    EXPECT_EQ(reserve_pool_alloc(pool, 0xc0), nullptr);
    ASSERT_EQ(src.tries.size(), 2u);
    // The first try drops 0x40 from the request, 0xc0 to 0x80, and adds the same 0x11200 as above;
    // the second adds it to the whole 0xc0. This request lacks 0x10 as well, so it ends in null
    // instead of waiting for a free.
    EXPECT_EQ(src.tries[0], allocation_flags(0x11280));
    EXPECT_EQ(src.tries[1], allocation_flags(0x112c0));
    // Frees refill the reserve first, then go to the source.
    reserve_pool_free(a, pool);
    EXPECT_EQ(pool->current, 1);
    reserve_pool_free(b, pool);
    EXPECT_EQ(pool->current, 2);
    src.failing = false;
    // The reserve is full and the source works again, so the element is a new one and live rises
    // to 3.
    void* c = reserve_pool_alloc(pool, alloc_kernel);
    EXPECT_EQ(pool->current, 2) << "the source serves first when it can";
    int live = src.live;
    reserve_pool_free(c, pool);
    EXPECT_EQ(src.live, live - 1) << "a full pool hands the element back to its source";
    // Freeing null is accepted and must not count as an element: the live count after destruction
    // would show it.
    reserve_pool_free(nullptr, pool);
    reserve_pool_destroy(pool);
    EXPECT_EQ(src.live, 0);
}

TEST_F(pools_test, resizing_grows_and_shrinks_the_reserve) {
    source src;
    reserve_pool_record* pool = reserve_pool_create(3, source_alloc, source_free, &src);
    EXPECT_EQ(reserve_pool_resize(pool, 6, alloc_kernel), 0);
    EXPECT_EQ(pool->minimum, 6);
    EXPECT_EQ(pool->current, 6);
    // Shrinking from 6 to 1 returns five elements to the source at once, which the live count of 1
    // confirms.
    EXPECT_EQ(reserve_pool_resize(pool, 1, alloc_kernel), 0);
    EXPECT_EQ(pool->current, 1);
    EXPECT_EQ(src.live, 1);
    src.failing = true;
    EXPECT_EQ(reserve_pool_resize(pool, 4, alloc_kernel), 0) << "a failed refill still succeeds";
    // The new minimum stands even though the reserve could not be filled to it, so current may
    // stay below minimum after a resize that returns 0.
    EXPECT_EQ(pool->minimum, 4);
    EXPECT_EQ(pool->current, 1);
    reserve_pool_destroy(pool);
    // A source that fails at creation leaves nothing behind.
    EXPECT_EQ(reserve_pool_create(2, source_alloc, source_free, &src), nullptr);
}

// The data pointer carries a plain number here: the block size for the first pool, the page order
// for the second.
TEST_F(pools_test, ready_made_sources_serve_blocks_and_pages) {
    reserve_pool_record* blocks =
        reserve_pool_create(2, reserve_pool_block_alloc, reserve_pool_block_free, reinterpret_cast<void*>(100));
    void* b = reserve_pool_alloc(blocks, alloc_kernel);
    EXPECT_GE(allocation_usable_size(b), 100u);
    reserve_pool_free(b, blocks);
    reserve_pool_destroy(blocks);
    u32 before = free_pages_everywhere();
    reserve_pool_record* pages =
        reserve_pool_create(2, reserve_pool_page_alloc, reserve_pool_page_free, reinterpret_cast<void*>(1));
    // Two elements of order 1 are 2 * 2 = 4 pages. The 4 is added on the left because subtracting
    // it from an unsigned count could wrap.
    EXPECT_LE(free_pages_everywhere() + 4, before);
    reserve_pool_destroy(pages);
    // Freed pages may wait on this CPU's lists; draining them brings them back into the count
    // compared next.
    cpu_page_lists_drain_local();
    EXPECT_EQ(free_pages_everywhere(), before);
}

// The first three fields are what is asked for; block is the size after rounding and per_chunk the
// number of blocks expected from one chunk.
struct layout_row {
    size_t size, align, boundary;
    u32 block, per_chunk;
};

// Offsets of every block a fresh chunk hands out.
std::vector<u32> chunk_offsets(dma_small_pool_record* pool, std::vector<std::pair<void*, u64>>* blocks) {
    std::vector<u32> offs;
    char* base = nullptr;
    // Ends at the first block that lies outside the first chunk, or when allocation fails. Blocks
    // kept are appended to the caller's list, and the caller has to free them.
    for (;;) {
        u64 dev;
        void* p = dma_small_pool_alloc(pool, alloc_kernel, &dev);
        if (!p) break;
        // The first block handed out is taken as the start of the chunk, so every offset is
        // relative to it.
        if (!base) base = static_cast<char*>(p);
        if (static_cast<char*>(p) < base || static_cast<char*>(p) >= base + pool->chunk_size) {
            // This block belongs to a second chunk and is not in the list, so it has to go back
            // here.
            dma_small_pool_free(pool, p, dev);
            break;
        }
        EXPECT_EQ(dev, u64(virt_to_phys(p))) << "the fallback device address is physical";
        blocks->push_back({p, dev});
        offs.push_back(u32(static_cast<char*>(p) - base));
    }
    return offs;
}

TEST_F(pools_test, dma_layouts_fill_every_chunk_and_respect_the_boundary) {
    // A size of 24 aligned to 16 becomes 32, and 4096 / 32 = 128. One byte is raised to 4, giving
    // 1024. Blocks of 100 fit ten times below each 1024 boundary, so 4096 bytes hold 4 * 10 = 40
    // and not the 40.96 rounded down by chance alone.
    for (layout_row r : {layout_row{24, 16, 0, 32, 128}, layout_row{32, 0, 0, 32, 128}, layout_row{100, 4, 1024, 100, 40},
                         layout_row{1, 1, 0, 4, 1024}, layout_row{4096, 8, 0, 4096, 1}}) {
        dma_small_pool_record* pool = dma_small_pool_create("t", nullptr, r.size, r.align, r.boundary);
        ASSERT_NE(pool, nullptr) << r.size;
        EXPECT_EQ(pool->block_size, r.block);
        std::vector<std::pair<void*, u64>> blocks;
        std::vector<u32> offs = chunk_offsets(pool, &blocks);
        EXPECT_EQ(offs.size(), r.per_chunk) << r.size;
        if (r.boundary) {
            // A block may end exactly on the boundary but not pass it. The 11th would have covered
            // 1000 to 1100, so it moves up to 1024.
            for (u32 o : offs) EXPECT_LE(o % r.boundary + r.block, r.boundary) << o;
            EXPECT_EQ(offs[10], 1024u) << "the 11th block starts at the boundary";
        }
        std::set<u32> distinct(offs.begin(), offs.end());
        EXPECT_EQ(distinct.size(), offs.size());
        for (auto [p, dev] : blocks) dma_small_pool_free(pool, p, dev);
        dma_small_pool_destroy(pool);
    }
}

TEST_F(pools_test, dma_pools_refuse_bad_shapes_and_bad_frees) {
    // The four refusals in turn: an alignment that is no power of two, a size of zero, a block
    // larger than its boundary, and a boundary that is no power of two.
    EXPECT_EQ(dma_small_pool_create("t", nullptr, 32, 3, 0), nullptr);
    EXPECT_EQ(dma_small_pool_create("t", nullptr, 0, 4, 0), nullptr);
    EXPECT_EQ(dma_small_pool_create("t", nullptr, 2048, 4, 1024), nullptr);
    EXPECT_EQ(dma_small_pool_create("t", nullptr, 32, 4, 96), nullptr);
    dma_small_pool_record* pool = dma_small_pool_create("t", nullptr, 64, 0, 0);
    u64 da, db;
    char* a = static_cast<char*>(dma_small_pool_alloc(pool, alloc_kernel, &da));
    char* b = static_cast<char*>(dma_small_pool_alloc(pool, alloc_kernel, &db));
    // The counter is global, so the checks compare with its value at this point.
    u32 bad = dma_pool_bad_frees;
    dma_small_pool_free(pool, a, db);        // addresses of two different blocks
    // Pointer and device address agree with each other here, but 8 is no multiple of the 64-byte
    // block size.
    dma_small_pool_free(pool, a + 8, da + 8);  // not a block start
    dma_small_pool_free(pool, a, da + (1u << 20));  // in no chunk
    EXPECT_EQ(dma_pool_bad_frees, bad + 3);
    dma_small_pool_free(pool, a, da);
    dma_small_pool_free(pool, a, da);  // already free
    EXPECT_EQ(dma_pool_bad_frees, bad + 4);
    // The chain is whole: the next two allocations are a and then a fresh block, never a twice.
    u64 d1, d2;
    void* x = dma_small_pool_alloc(pool, alloc_kernel, &d1);
    void* y = dma_small_pool_alloc(pool, alloc_kernel, &d2);
    // The block freed last comes out first. Had the second free linked it in again, y would be the
    // same block.
    EXPECT_EQ(x, a);
    EXPECT_NE(y, a);
    EXPECT_NE(y, b);
    for (auto [p, d] : {std::pair<void*, u64>{x, d1}, {y, d2}, {b, db}}) dma_small_pool_free(pool, p, d);
    dma_small_pool_destroy(pool);
}

TEST_F(pools_test, device_pools_are_listed_and_managed_ones_go_with_the_device) {
    device_record dev{};
    u64 mask = 0xffffffff;
    device_record_init(&dev, "dev");
    // The record holds a pointer to the mask, so the variable has to live as long as the device is
    // used.
    dev.dma_mask = &mask;
    dev.coherent_dma_mask = 0xffffffff;
    dma_small_pool_record* p1 = dma_small_pool_create("first", &dev, 128, 0, 0);
    // Tied to the device, so the test has no destroy call for it; the release of the device's
    // resources does that.
    dma_small_pool_record* p2 = dma_small_pool_create_managed("second", &dev, 512, 0, 0);
    u64 d;
    void* blk = dma_small_pool_alloc(p1, alloc_kernel, &d);
    char text[4096];
    int n = dma_pool_info_show(&dev, nullptr, text);
    EXPECT_GT(n, 0);
    // One block in use, 4096 / 128 = 32 blocks in all, 128 bytes each, one page.
    EXPECT_NE(strstr(text, "first               1   32  128  1"), nullptr) << text;
    EXPECT_NE(strstr(text, "second"), nullptr);
    dma_small_pool_free(p1, blk, d);
    // The first pool is not managed and has to be destroyed by hand, or the device's list would
    // not be empty below.
    dma_small_pool_destroy(p1);
    device_resources_release_all(&dev);  // destroys the managed pool
    EXPECT_TRUE(list_empty(&dev.dma_pools));
    (void)p2;
    // A device without a DMA mask gets no memory.
    device_record none{};
    device_record_init(&none, "none");
    dma_small_pool_record* p3 = dma_small_pool_create("x", &none, 64, 0, 0);
    // Creating the pool works without a mask; the refusal comes only when memory is asked for.
    EXPECT_EQ(dma_small_pool_alloc(p3, alloc_kernel, &d), nullptr);
    dma_small_pool_destroy(p3);
}

TEST_F(pools_test, block_services_resize_duplicate_and_bound) {
    void* a = sized_alloc(100, alloc_kernel);  // usable 128
    memset(a, 0x5a, 128);
    // 120 bytes still fit the 128 usable ones, so the block stays where it is.
    EXPECT_EQ(memory_reallocate(a, 120, alloc_kernel), a);
    // One byte more than is usable forces a move to a 192-byte block. The old contents are copied
    // and the old block is freed, so a must not be used after this.
    void* b = memory_reallocate(a, 129, alloc_kernel);
    ASSERT_NE(b, a);
    EXPECT_EQ(allocation_usable_size(b), 192u);
    for (int i = 0; i < 128; i++) ASSERT_EQ(static_cast<u8*>(b)[i], 0x5a);
    // Unlike the plain call, this leaves the old block allocated, and both have to be freed.
    void* kept = memory_reallocate_keep(b, 300, alloc_kernel);
    EXPECT_NE(kept, b);
    EXPECT_EQ(allocation_usable_size(b), 192u) << "the old block is kept";
    object_free_zeroed(b);
    // Size 0 acts as a free and returns the marker, not null; a null block, as in the next call,
    // acts as a plain allocation.
    EXPECT_EQ(memory_reallocate(kept, 0, alloc_kernel), zero_size_marker);
    void* fresh = memory_reallocate(nullptr, 40, alloc_kernel);
    EXPECT_GE(allocation_usable_size(fresh), 40u);
    object_free(fresh);
    char* d = static_cast<char*>(memory_duplicate("abc", 4, alloc_kernel));
    EXPECT_STREQ(d, "abc");
    object_free(d);
    // Copies at most three characters and adds the terminator itself, whereas memory_duplicate
    // above needs the 4 to take it along.
    char* s = string_duplicate_bounded("abcdef", 3, alloc_kernel);
    EXPECT_STREQ(s, "abc");
    object_free(s);
    EXPECT_EQ(string_duplicate_bounded(nullptr, 3, alloc_kernel), nullptr);
    EXPECT_EQ(string_duplicate(nullptr, alloc_kernel), nullptr);
}

}  // namespace
}  // namespace kern
