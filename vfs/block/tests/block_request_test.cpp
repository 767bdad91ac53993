// Request allocation, page gathering within device limits, clone and split.
#include "vfs/tests/block_fixture.h"

namespace kern {
namespace {

using request_test = block_test;

TEST_F(request_test, vector_classes_and_limits) {
    struct { u32 want, cap; } cases[] = {{1, 4}, {4, 4}, {5, 16}, {17, 64}, {100, 128}, {256, 256}};
    for (auto c : cases) {
        block_request* r = blockreq_alloc(alloc_kernel, c.want);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->max_vectors, c.cap) << c.want;
        blockreq_put(r);
    }
    EXPECT_EQ(blockreq_alloc(alloc_kernel, 257), nullptr);
    EXPECT_EQ(blockreq_alloc_plain(alloc_kernel, 1025), nullptr);
    block_request* plain = blockreq_alloc_plain(alloc_kernel, 1024);
    ASSERT_NE(plain, nullptr);
    blockreq_put(plain);
}

TEST_F(request_test, gathering_merges_and_stops_at_device_limits) {
    open_image(1 << 20, true);
    page_record* p = pages_alloc(alloc_kernel, 0);
    page_record* q = pages_alloc(alloc_kernel, 0);
    block_request* r = blockreq_alloc(alloc_kernel, 8);
    r->device = dev;
    EXPECT_EQ(blockreq_add_page(r, p, 1024, 0), 1024u);
    EXPECT_EQ(blockreq_add_page(r, p, 1024, 1024), 1024u);
    EXPECT_EQ(r->vector_count, 1);
    EXPECT_EQ(r->vectors[0].length, 2048u);
    dev->queue->max_sectors = 8;  // 4096 bytes
    EXPECT_EQ(blockreq_add_page(r, q, 2048, 0), 2048u);
    EXPECT_EQ(blockreq_add_page(r, q, 512, 2048), 0u);  // would cross the limit
    EXPECT_EQ(r->size, 4096u);
    block_request* c = blockreq_clone(r, alloc_kernel);
    EXPECT_EQ(blockreq_add_page(c, q, 0, 0), 0u);
    EXPECT_EQ(c->size, r->size);
    dev->queue->max_sectors = 1024;
    dev->queue->max_segments = 4;
    EXPECT_EQ(blockreq_max_vectors(dev), 4u);
    blockreq_put(c);
    blockreq_put(r);
    page_ref_drop(p);
    page_ref_drop(q);
}

TEST_F(request_test, split_halves_complete_the_original_once_with_an_error) {
    page_record* p = pages_alloc(alloc_kernel, 0);
    for (int failing = -1; failing < 2; ++failing) {
        static int calls, seen;
        calls = 0;
        block_request* r = blockreq_alloc(alloc_kernel, 1);
        r->vectors[0] = {p, 4096, 0};
        r->vector_count = 1;
        r->size = 4096;
        r->completion = [](block_request*, int err) { calls++; seen = err; };
        blockreq_pair* pair = blockreq_split(r, 3);
        ASSERT_NE(pair, nullptr);
        EXPECT_EQ(pair->first_request->size, 1536u);
        EXPECT_EQ(pair->second_request->size, 2560u);
        EXPECT_EQ(pair->second_request->sector, 3u);
        EXPECT_EQ(pair->second_vector.offset, 1536u);
        blockreq_complete(pair->first_request, failing == 0 ? -eio : 0);
        blockreq_complete(pair->second_request, failing == 1 ? -eio : 0);
        EXPECT_EQ(calls, 0);
        block_request* h1 = pair->first_request;
        block_request* h2 = pair->second_request;
        blockreq_pair_release(pair);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(seen, failing >= 0 ? -eio : 0);
        blockreq_put(h1);
        blockreq_put(h2);
        blockreq_put(r);
    }
    page_ref_drop(p);
}

TEST_F(request_test, sector_offset_counts_logical_blocks_before_a_position) {
    page_record* p = pages_alloc(alloc_kernel, 0);
    block_request* r = blockreq_alloc(alloc_kernel, 4);
    r->vectors[0] = {p, 1024, 0};
    r->vectors[1] = {p, 2048, 1024};
    r->vector_count = 2;
    r->vector_index = 2;  // all done: the last vector is still the bound
    EXPECT_EQ(blockreq_sector_offset(r, 1, 1024 + 512), 3u);
    EXPECT_EQ(blockreq_sector_offset(r, 9, 1024 + 1024), 4u);
    blockreq_put(r);
    page_ref_drop(p);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

TEST_F(request_test, a_kernel_buffer_the_queue_takes_only_in_part_gives_no_request) {
    open_image(1 << 20, true);
    page_record* pages = pages_alloc(alloc_kernel, 2);   // four pages, one linear run
    ASSERT_NE(pages, nullptr);
    char* buffer = static_cast<char*>(page_address(pages));
    block_queue* q = dev->queue;
    u32 saved = q->max_hw_sectors;
    block_request* whole = blockreq_map_kernel(q, buffer + 512, 3 * 4096, alloc_kernel);
    ASSERT_FALSE(is_err(whole));
    EXPECT_EQ(whole->size, 3u * 4096);
    EXPECT_EQ(whole->vectors[0].offset, 512u);
    blockreq_put(whole);
    q->max_hw_sectors = 8;   // one page's worth
    EXPECT_EQ(ptr_err(blockreq_map_kernel(q, buffer + 512, 3 * 4096, alloc_kernel)), -22);
    EXPECT_EQ(ptr_err(blockreq_map_kernel(q, buffer, 0, alloc_kernel)), -22);
    q->max_hw_sectors = saved;
    // User segments: none, wrapping or misaligned are refused before anything is pinned.
    user_segment wrap = {0xfffff000u, 0x2000};
    user_segment odd = {0x10000001u, 512};
    EXPECT_EQ(ptr_err(blockreq_map_user_iov(q, dev, &wrap, 0, false, alloc_kernel)), -22);
    EXPECT_EQ(ptr_err(blockreq_map_user_iov(q, dev, &wrap, 1, false, alloc_kernel)), -22);
    EXPECT_EQ(ptr_err(blockreq_map_user_iov(q, dev, &odd, 1, false, alloc_kernel)), -22);
    pages_free_block(pages, 2);
}

}  // namespace
}  // namespace kern
