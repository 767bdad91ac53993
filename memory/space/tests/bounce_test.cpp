// Bounce buffers on a fake device that reaches only frames up to a limit: reads into pages
// above it land in low pages and are copied back, writes are copied out first, requests it can
// reach pass untouched, failed reads copy nothing and every lent page goes back.
#include <cstring>
#include <vector>

#include "base/block/block_layer.h"
#include "memory/host/testing/fake_node.h"
#include "memory/objects/reserve_pool.h"
#include "memory/space/bounce.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_request.h"

namespace kern {
namespace {

// What the device saw of the last request it was given.
struct device_state {
    u32 limit = 0;
    int error = 0;             // the result it finishes with
    bool unreachable = false;  // it was handed a page above its limit
    block_request* seen = nullptr;
    std::vector<u8> written;   // the bytes of a write, element after element
    long bounced_while_busy = 0;
} dev_state;

u8 device_byte(u32 i) { return u8(0x40 + i * 7); }

void limited_transfer(block_queue*, block_request* r) {
    dev_state.seen = r;
    dev_state.bounced_while_busy = global_stat_read(zone_stat_bounce);
    u32 n = 0;
    for (u32 i = r->vector_index; i < r->vector_count; i++) {
        block_vector* v = &r->vectors[i];
        if (page_to_pfn(v->page) > dev_state.limit) dev_state.unreachable = true;
        u8* a = static_cast<u8*>(page_address(v->page)) + v->offset;
        for (u32 j = 0; j < v->length; j++, n++) {
            if (r->mode & blk_mode_write)
                dev_state.written.push_back(a[j]);
            else if (!dev_state.error)
                a[j] = device_byte(n);
        }
    }
    if (dev_state.error) blockreq_flag_set(r, br_not_supported);
    block_request_finish(r, dev_state.error);
}
constexpr block_driver_ops limited_ops = {.transfer = limited_transfer};

struct done_state {
    int calls = 0;
    int error = 1;
};
void caller_done(block_request* r, int error) {
    auto* d = static_cast<done_state*>(r->private_data);
    d->calls++;
    d->error = error;
}

class bounce_test : public fake_slab_test {
protected:
    block_queue queue{};
    block_disk disk{};
    block_device_record device{};
    std::vector<page_record*> pages;
    done_state done;

    void SetUp() override {
        fake_slab_test::SetUp();
        // The pools live on this test's allocator.
        bounce_pool = bounce_pool_isa = nullptr;
        block_queue_init(&queue, &limited_ops, nullptr);
        disk.capacity = 1024;
        disk.queue = &queue;
        device.disk = &disk;
        device.queue = &queue;
        dev_state = {};
    }
    void TearDown() override {
        for (page_record* p : pages) page_ref_drop(p);
        reserve_pool_destroy(bounce_pool);
        reserve_pool_destroy(bounce_pool_isa);
        bounce_pool = bounce_pool_isa = nullptr;
    }
    // An ISA device: the fake node's DMA zone is its first 16 MB (frames below 4096).
    void isa_device() {
        queue.bounce_flags = alloc_dma | alloc_may_sleep;
        queue.bounce_limit_pfn = dev_state.limit = fake_dma_end - 1;
        ASSERT_EQ(bounce_isa_pool_init(), 0);
    }
    page_record* page(allocation_flags flags, u8 fill) {
        page_record* p = pages_alloc(flags, 0);
        memset(page_address(p), fill, page_size);
        pages.push_back(p);
        return p;
    }
    // A request of (page, offset, length) elements, 512-byte sectors in all.
    block_request* request(std::initializer_list<block_vector> v, u32 mode) {
        block_request* r = blockreq_alloc(alloc_kernel, u32(v.size()));
        for (const block_vector& e : v) {
            r->vectors[r->vector_count++] = e;
            r->size += e.length;
        }
        r->device = &device;
        r->sector = 8;
        r->completion = caller_done;
        r->private_data = &done;
        r->mode = mode;
        return r;
    }
    void run(block_request* r, u32 mode) {
        submit_block_io(mode, r);
        block_completions_run();
    }
};

TEST_F(bounce_test, an_isa_device_reads_into_a_high_page_through_a_low_one) {
    isa_device();
    page_record* high = page(alloc_kernel, 0xee);
    page_record* low = page(alloc_dma | alloc_kernel, 0xee);
    ASSERT_GT(page_to_pfn(high), queue.bounce_limit_pfn);
    ASSERT_LE(page_to_pfn(low), queue.bounce_limit_pfn);
    block_request* r = request({{low, 512, 0}, {high, 1024, 512}}, 0);
    long lent = global_stat_read(zone_stat_bounce);
    run(r, 0);
    EXPECT_FALSE(dev_state.unreachable);
    ASSERT_NE(dev_state.seen, r);  // the device got the bounced copy
    EXPECT_EQ(dev_state.bounced_while_busy, lent + 1);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.error, 0);
    // Each byte where the caller asked for it, nothing around it.
    const u8* l = static_cast<const u8*>(page_address(low));
    const u8* h = static_cast<const u8*>(page_address(high));
    EXPECT_EQ(l[0], device_byte(0));
    EXPECT_EQ(l[511], device_byte(511));
    EXPECT_EQ(l[512], 0xee);
    EXPECT_EQ(h[511], 0xee);
    for (u32 i = 0; i < 1024; i++) ASSERT_EQ(h[512 + i], device_byte(512 + i)) << i;
    EXPECT_EQ(h[1536], 0xee);
    EXPECT_EQ(global_stat_read(zone_stat_bounce), lent);  // every page went back
    EXPECT_EQ(bounce_pool_isa->current, bounce_isa_pool_pages);
    blockreq_put(r);
}

TEST_F(bounce_test, a_write_is_copied_out_first_and_reachable_requests_pass_untouched) {
    isa_device();
    page_record* high = page(alloc_kernel, 0);
    for (u32 i = 0; i < page_size; i++) static_cast<u8*>(page_address(high))[i] = u8(i * 3);
    block_request* r = request({{high, 1024, 2048}}, blk_mode_write);
    run(r, blk_mode_write);
    EXPECT_FALSE(dev_state.unreachable);
    EXPECT_NE(dev_state.seen, r);
    ASSERT_EQ(dev_state.written.size(), 1024u);
    for (u32 i = 0; i < 1024; i++) ASSERT_EQ(dev_state.written[i], u8((2048 + i) * 3)) << i;
    EXPECT_EQ(done.error, 0);
    EXPECT_EQ(bounce_pool_isa->current, bounce_isa_pool_pages);
    blockreq_put(r);
    // All within reach: the caller's own request goes to the device.
    page_record* low = page(alloc_dma | alloc_kernel, 0);
    block_request* plain = request({{low, 512, 0}}, 0);
    run(plain, 0);
    EXPECT_EQ(dev_state.seen, plain);
    EXPECT_FALSE(blockreq_flag(plain, br_bounced));
    blockreq_put(plain);
}

TEST_F(bounce_test, a_failed_read_copies_nothing_back_and_returns_its_pages) {
    isa_device();
    page_record* high = page(alloc_kernel, 0xee);
    block_request* r = request({{high, 512, 0}}, 0);
    dev_state.error = -eio;
    long lent = global_stat_read(zone_stat_bounce);
    run(r, 0);
    EXPECT_EQ(done.error, -eio);
    EXPECT_TRUE(blockreq_flag(r, br_not_supported));  // the device's verdict reaches the caller
    EXPECT_EQ(static_cast<const u8*>(page_address(high))[0], 0xee);
    EXPECT_EQ(global_stat_read(zone_stat_bounce), lent);
    EXPECT_EQ(bounce_pool_isa->current, bounce_isa_pool_pages);
    blockreq_put(r);
}

TEST_F(bounce_test, a_device_short_of_low_memory_uses_the_high_pool_and_without_one_fails_cleanly) {
    page_record* above = page(alloc_kernel, 0xee);
    queue.bounce_limit_pfn = dev_state.limit = page_to_pfn(above) - 1;
    // No high memory on this node: no high pool was made, and the request ends with -5.
    EXPECT_EQ(bounce_pool_init(), 0);
    EXPECT_EQ(bounce_pool, nullptr);
    block_request* r = request({{above, 512, 0}}, 0);
    run(r, 0);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.error, -eio);
    EXPECT_EQ(dev_state.seen, nullptr);
    blockreq_put(r);
    // With the pool, the device reads through one of its pages.
    bounce_pool = reserve_pool_create(4, reserve_pool_page_alloc, reserve_pool_page_free, nullptr);
    ASSERT_NE(bounce_pool, nullptr);
    done = {};
    r = request({{above, 512, 0}}, 0);
    run(r, 0);
    EXPECT_NE(dev_state.seen, r);
    EXPECT_EQ(done.error, 0);
    EXPECT_EQ(static_cast<const u8*>(page_address(above))[100], device_byte(100));
    EXPECT_EQ(bounce_pool->current, 4);
    blockreq_put(r);
}

}  // namespace
}  // namespace kern
