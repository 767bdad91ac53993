// Request allocation, page gathering within device limits, clone and split, and requests over
// copies of user segments and kernel buffers.
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/reserve_pool.h"
#include "vfs/files/read_write.h"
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

std::string set_log;
void set_log_capture(const char* text, size_t len) { set_log.append(text, len); }
size_t count_of(const std::string& text, const char* what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// With every page taken the caches refuse: requests come from the set's reserve until it is
// empty, a 100-vector array comes from the 256-array reserve only for a caller that may sleep
// (an atomic caller gets null and its request object goes back), and frees refill the
// reserves before the caches. Sets of one object size share a cache that goes with the last.
TEST_F(request_test, sets_fall_back_on_their_reserves_and_leave_nothing_behind) {
    set_log.clear();
    log_set_sink(set_log_capture);
    blockreq_set* set = blockreq_set_create(2, 32);
    blockreq_set* twin = blockreq_set_create(1, 32);
    blockreq_set* other = blockreq_set_create(1, 8);
    ASSERT_TRUE(set && twin && other);
    EXPECT_EQ(twin->cache, set->cache);
    EXPECT_NE(other->cache, set->cache);
    EXPECT_EQ(count_of(set_log, "block requests: cache"), 2u) << set_log;
    EXPECT_EQ(set->request_pool->current, 2);
    EXPECT_EQ(set->vector_pool->current, 2);

    std::vector<page_record*> taken;
    for (allocation_flags f : {allocation_flags(alloc_kernel_high | alloc_movable), alloc_kernel, alloc_atomic,
                               allocation_flags(alloc_atomic | alloc_dma)})
        while (page_record* p = pages_alloc(f | alloc_no_warn | alloc_no_retry, 0))
            taken.push_back(p);
    std::vector<block_request*> held;
    while (block_request* r = blockreq_alloc_from_set(alloc_atomic, 2, set)) {
        EXPECT_EQ(r->max_vectors, 4u);
        EXPECT_EQ(blockreq_class(r), br_class_none);
        held.push_back(r);
    }
    ASSERT_GE(held.size(), 2u);
    EXPECT_EQ(set->request_pool->current, 0);
    // Frees go to the reserve first.
    blockreq_set_release(set, held.back());
    held.pop_back();
    EXPECT_EQ(set->request_pool->current, 1);
    blockreq_set_release(set, held.back());
    held.pop_back();
    EXPECT_EQ(set->request_pool->current, 2);

    EXPECT_EQ(blockreq_alloc_from_set(alloc_atomic, 100, set), nullptr);
    EXPECT_EQ(set->request_pool->current, 2) << "the refused caller's object is back";
    EXPECT_EQ(blockreq_alloc_from_set(alloc_may_sleep, 257, set), nullptr);
    // The 256-array cache is every set's: the other set's pool empties what its slabs hold.
    std::vector<void*> arrays;
    while (void* a = reserve_pool_alloc(other->vector_pool, alloc_atomic))
        arrays.push_back(a);
    block_request* big = blockreq_alloc_from_set(alloc_may_sleep, 100, set);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->max_vectors, 256u);
    EXPECT_EQ(blockreq_class(big), 5u);
    EXPECT_EQ(set->vector_pool->current, 1);
    EXPECT_EQ(set->request_pool->current, 1);
    blockreq_set_release(set, big);
    EXPECT_EQ(set->vector_pool->current, 2);
    EXPECT_EQ(set->request_pool->current, 2);

    for (block_request* r : held)
        blockreq_set_release(set, r);
    for (void* a : arrays)
        reserve_pool_free(a, other->vector_pool);
    for (page_record* p : taken)
        pages_free_block(p, 0);
    // With memory back a 100-vector request gets its own class.
    block_request* fit = blockreq_alloc_from_set(alloc_atomic, 100, set);
    ASSERT_NE(fit, nullptr);
    EXPECT_EQ(fit->max_vectors, 128u);
    blockreq_set_release(set, fit);

    blockreq_set_free(set);
    blockreq_set_free(other);
    blockreq_set_free(twin);
    set = blockreq_set_create(1, 32);
    ASSERT_NE(set, nullptr);
    blockreq_set_free(set);
    log_set_sink(nullptr);
    // Each cache went with its last set (the slot made anew), and none kept an object.
    EXPECT_EQ(count_of(set_log, "block requests: cache"), 3u) << set_log;
    EXPECT_EQ(count_of(set_log, "<3>"), 0u) << set_log;
    EXPECT_EQ(count_of(set_log, "<4>"), 0u) << set_log;
}

// Requests of the default set give themselves back: many rounds of every class keep the
// reserves full and the allocator's counts where they were.
TEST_F(request_test, default_set_requests_return_to_the_set) {
    blockreq_set* set = blockreq_default_set_get();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(blockreq_default_set_get(), set);
    for (int round = 0; round < 200; ++round) {
        block_request* r = blockreq_alloc(alloc_kernel, u32(round % 257));
        ASSERT_NE(r, nullptr);
        block_request* c = blockreq_clone(r, alloc_kernel);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->max_vectors, r->max_vectors);
        blockreq_put(c);
        blockreq_put(r);
    }
    EXPECT_EQ(set->request_pool->current, set->request_pool->minimum);
    EXPECT_EQ(set->vector_pool->current, set->vector_pool->minimum);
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

// Writes to the disk through copies and reads back into other memory: segments that straddle
// pages land contiguously, the copy back fills exactly the segments, and refusals free all.
TEST_F(request_test, copied_requests_carry_segments_and_kernel_buffers_both_ways) {
    open_image(1 << 20, true);
    block_queue* q = dev->queue;
    kernel_address_limit_guard kernel_pointers;  // the "user" segments are this test's memory
    std::vector<char> a(5000), b(3192), back_a(5000), back_b(3192);
    for (size_t i = 0; i < a.size(); i++) a[i] = char('a' + i % 26);
    for (size_t i = 0; i < b.size(); i++) b[i] = char('A' + i % 26);
    auto run = [&](block_request* r, u64 sector) {
        block_sync_wait w{1, 0};
        r->device = dev;
        r->sector = sector;
        r->completion = block_sync_wait_done;
        r->private_data = &w;
        blockreq_get(r);
        submit_block_io(r->mode & 1, r);
        return block_sync_wait_for(&w);
    };
    user_segment out[] = {{uptr(a.data()), 5000}, {uptr(b.data()), 3192}};
    block_request* w = blockreq_copy_user_iov(q, nullptr, out, 2, false, alloc_kernel);
    ASSERT_FALSE(is_err(w));
    EXPECT_EQ(w->size, 8192u);
    EXPECT_EQ(w->mode & 1, 1u);
    void* saved = w->private_data;
    EXPECT_EQ(run(w, 8), 0);
    w->private_data = saved;
    EXPECT_EQ(blockreq_copy_user_finish(w), 0);
    std::vector<u8> disk_bytes = file_bytes(8 * 512, 8192);
    EXPECT_EQ(memcmp(disk_bytes.data(), a.data(), 5000), 0);
    EXPECT_EQ(memcmp(disk_bytes.data() + 5000, b.data(), 3192), 0);

    user_segment in[] = {{uptr(back_a.data()), 5000}, {uptr(back_b.data()), 3192}};
    block_request* r = blockreq_copy_user_iov(q, nullptr, in, 2, true, alloc_kernel);
    ASSERT_FALSE(is_err(r));
    EXPECT_EQ(r->mode & 1, 0u);
    saved = r->private_data;
    EXPECT_EQ(run(r, 8), 0);
    r->private_data = saved;
    EXPECT_EQ(blockreq_copy_user_finish(r), 0);
    EXPECT_EQ(back_a, a);
    EXPECT_EQ(back_b, b);

    // A kernel buffer read through a copy: the completion puts the data in and ends it.
    std::vector<char> kernel(1024);
    block_request* k = blockreq_copy_kernel(q, kernel.data(), 1024, alloc_kernel, true);
    ASSERT_FALSE(is_err(k));
    k->device = dev;
    k->sector = 8;
    submit_block_io(0, k);
    block_completions_run();
    EXPECT_EQ(memcmp(kernel.data(), a.data(), 1024), 0);

    // Bad input: no segments, a wrapping one, a queue that takes only part, a page set too small.
    user_segment wrap = {0xfffff000u, 0x2000};
    EXPECT_EQ(ptr_err(blockreq_copy_user_iov(q, nullptr, out, 0, false, alloc_kernel)), -22);
    EXPECT_EQ(ptr_err(blockreq_copy_user_iov(q, nullptr, &wrap, 1, false, alloc_kernel)), -22);
    u32 limit = q->max_hw_sectors;
    q->max_hw_sectors = 8;
    EXPECT_EQ(ptr_err(blockreq_copy_user_iov(q, nullptr, out, 2, false, alloc_kernel)), -22);
    q->max_hw_sectors = limit;
    page_record* one = pages_alloc(alloc_kernel, 0);
    blockreq_page_set set = {&one, 1, 0, false, false};
    EXPECT_EQ(ptr_err(blockreq_copy_user_iov(q, &set, out, 2, false, alloc_kernel)), -12);
    page_ref_drop(one);
}

}  // namespace
}  // namespace kern
