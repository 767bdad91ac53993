// The plug over an image-file disk: requests held in it that continue one another on the disk
// reach the driver as one request (the device's write log is the oracle), each submitter still
// gets its own completion and result, and a plug holding its limit sends what it holds.
#include <cstring>

#include "vfs/tests/block_fixture.h"

namespace kern {
namespace {

struct done_record {
    std::vector<std::pair<u64, int>> seen;  // (sector, result) in completion order
};
done_record* done;

// A 1 MB image disk; completions are recorded in d.
class plug_test : public block_test {
protected:
    done_record d;
    void SetUp() override {
        block_test::SetUp();
        open_image(1 << 20, true);
        done = &d;
    }
};

void record_done(block_request* r, int error) {
    done->seen.push_back({r->sector, error});
    blockreq_put(r);
}

// One request over `sectors` sectors of a page filled with `fill`.
void submit(block_device_record* dev, u32 mode, u64 sector, page_record* page, u32 sectors) {
    block_request* r = blockreq_alloc(alloc_kernel, 1);
    ASSERT_NE(r, nullptr);
    r->device = dev;
    r->sector = sector;
    ASSERT_EQ(blockreq_add_page(r, page, sectors * 512, 0), sectors * 512);
    r->completion = record_done;
    submit_block_io(mode, r);
}

page_record* filled_page(u8 fill) {
    page_record* p = pages_alloc(alloc_kernel, 0);
    std::memset(page_address(p), fill, 4096);
    return p;
}

TEST_F(plug_test, neighbours_join_into_one_write_and_each_completes_alone) {
    page_record* pages[4] = {filled_page(0xa1), filled_page(0xb2), filled_page(0xc3), filled_page(0xd4)};
    io_plug plug;
    io_plug_start(&plug);
    submit(dev, blk_mode_write, 8, pages[0], 8);
    submit(dev, blk_mode_write, 16, pages[1], 8);
    submit(dev, blk_mode_write, 24, pages[2], 8);
    submit(dev, blk_mode_write, 100, pages[3], 8);  // a gap: a request of its own
    EXPECT_EQ(dev->queue->requests_dispatched, 0u);
    io_plug_finish(&plug);
    block_completions_run();
    EXPECT_EQ(dev->queue->requests_dispatched, 2u);
    ASSERT_EQ(disk->log.size(), 2u);
    EXPECT_EQ(disk->log[0].sector, 8u);
    EXPECT_EQ(disk->log[0].sectors, 24u);
    EXPECT_EQ(disk->log[1].sector, 100u);
    EXPECT_EQ(disk->log[1].sectors, 8u);
    EXPECT_EQ(d.seen, (std::vector<std::pair<u64, int>>{{8, 0}, {16, 0}, {24, 0}, {100, 0}}));
    // Each page's bytes at its own place.
    for (auto [sector, fill] : {std::pair{8u, 0xa1}, {16u, 0xb2}, {24u, 0xc3}, {100u, 0xd4}}) {
        std::vector<u8> got = file_bytes(u64(sector) * 512, 4096);
        EXPECT_EQ(got, std::vector<u8>(4096, u8(fill))) << "sector " << sector;
    }
    for (page_record* p : pages)
        page_ref_drop(p);
}

TEST_F(plug_test, what_may_not_join_goes_alone) {
    struct join_case {
        const char* name;
        u32 first_mode, second_mode;
        u64 second_sector;
        u32 max_sectors;
        u32 want_requests;
    };
    const join_case cases[] = {
        {"next sector, same mode", blk_mode_write, blk_mode_write, 8, 1024, 1},
        {"reads join too", 0, 0, 8, 1024, 1},
        {"a read after a write", blk_mode_write, 0, 8, 1024, 2},
        {"a sync write after a plain one", blk_mode_write, blk_mode_write | blk_mode_sync, 8, 1024, 2},
        {"a forced-unit-access write", blk_mode_write | blk_mode_fua, blk_mode_write | blk_mode_fua, 8, 1024, 2},
        {"a write after a flush", blk_mode_write | blk_mode_flush, blk_mode_write | blk_mode_flush, 8, 1024, 2},
        {"overlapping", blk_mode_write, blk_mode_write, 4, 1024, 2},
        {"before, not after", blk_mode_write, blk_mode_write, 0, 1024, 2},
        {"past the queue's request size", blk_mode_write, blk_mode_write, 8, 15, 2},
        {"exactly the queue's request size", blk_mode_write, blk_mode_write, 8, 16, 1},
    };
    page_record* p = filled_page(0x5a);
    for (const join_case& c : cases) {
        SCOPED_TRACE(c.name);
        d.seen.clear();
        dev->queue->max_sectors = c.max_sectors;
        u64 before = dev->queue->requests_dispatched;
        io_plug plug;
        io_plug_start(&plug);
        submit(dev, c.first_mode, c.second_sector == 0 ? 8 : 0, p, 8);
        submit(dev, c.second_mode, c.second_sector, p, 8);
        io_plug_finish(&plug);
        block_completions_run();
        EXPECT_EQ(dev->queue->requests_dispatched - before, c.want_requests);
        ASSERT_EQ(d.seen.size(), 2u);
        EXPECT_EQ(d.seen[0].second, 0);
        EXPECT_EQ(d.seen[1].second, 0);
    }
    dev->queue->max_sectors = 1024;
    page_ref_drop(p);
}

TEST_F(plug_test, a_failed_joined_write_fails_every_member) {
    page_record* p = filled_page(0x11);
    disk->fault = file_block_device::fail;
    disk->writes_ok = 0;
    io_plug plug;
    io_plug_start(&plug);
    for (u64 s : {0, 8, 16})
        submit(dev, blk_mode_write, s, p, 8);
    io_plug_finish(&plug);
    block_completions_run();
    EXPECT_EQ(d.seen, (std::vector<std::pair<u64, int>>{{0, -eio}, {8, -eio}, {16, -eio}}));
    disk->fault = file_block_device::none;
    page_ref_drop(p);
}

TEST_F(plug_test, a_full_plug_sends_what_it_holds_and_keeps_plugging) {
    page_record* p = filled_page(0x22);
    io_plug plug;
    io_plug_start(&plug);
    // Every other page: nothing joins.
    for (u32 i = 0; i + 1 < io_plug_request_limit; ++i)
        submit(dev, blk_mode_write, u64(i) * 16, p, 8);
    EXPECT_EQ(dev->queue->requests_dispatched, 0u);
    submit(dev, blk_mode_write, u64(io_plug_request_limit - 1) * 16, p, 8);
    EXPECT_EQ(dev->queue->requests_dispatched, u64(io_plug_request_limit));
    // A joined run counts once: a long run of neighbours stays held until the end.
    for (u32 i = 0; i < 2 * io_plug_request_limit; ++i)
        submit(dev, blk_mode_write, 1000 + u64(i) * 8, p, 8);
    EXPECT_EQ(dev->queue->requests_dispatched, u64(io_plug_request_limit));
    io_plug_finish(&plug);
    block_completions_run();
    EXPECT_EQ(d.seen.size(), 3 * size_t(io_plug_request_limit));
    EXPECT_GT(dev->queue->requests_dispatched, u64(io_plug_request_limit));
    ASSERT_FALSE(disk->log.empty());
    EXPECT_EQ(disk->log.back().sector + disk->log.back().sectors, 1000 + 2 * io_plug_request_limit * 8);
    page_ref_drop(p);
}

}  // namespace
}  // namespace kern
