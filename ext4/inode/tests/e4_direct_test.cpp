// Direct transfers of extent files: holes and preallocated space under a write inside the
// size become data only once written (synchronous writes convert before they answer, queued
// ones before their completion is reported), failed writes leave them unwritten, reads of
// unwritten space give zeroes; growing writes survive every crash cut. Judged by e2fsck -fn,
// debugfs cat and ex.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "ext4/extents/e4_extent_ops.h"
#include "ext4/inode/e4_io.h"
#include "ext4/inode/e4_trace.h"
#include "ext4/inode/tests/e4_file_fixture.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/space/fault.h"
#include "vfs/block/async_io.h"
#include "vfs/block/async_request.h"
#include "vfs/block/direct_io.h"
#include "vfs/block/tests/kernel_pages_pin.h"
#include "sched/rcu/rcu.h"
#include "trace/tracepoint.h"

namespace kern {
namespace {

class E4Direct : public e4_file_test {
protected:
    static constexpr u32 buffer_pages = 32;
    u8* buffer = nullptr;
    direct_io_pin_fn saved = nullptr;
    // A context whose ring takes queued answers.
    async_io_context ctx{};
    void* ring = nullptr;
    void SetUp() override {
        e4_file_test::SetUp();
        saved = direct_io_pin;
        direct_io_pin = kernel_pages_pin;
        buffer = static_cast<u8*>(pages_alloc_exact(buffer_pages * page_size, alloc_kernel));
        ASSERT_NE(buffer, nullptr);
        spinlock_init(&ctx.lock, "test.ctx");
        spinlock_init(&ctx.ring_lock, "test.ring");
        wait_head_init(&ctx.wait);
        list_init(&ctx.active_list);
        list_init(&ctx.run_list);
        ring = pages_alloc_exact(page_size, alloc_kernel | alloc_zero);
        ctx.ring_pages = ctx.inline_pages;
        ctx.inline_pages[0] = virt_to_page(ring);
        ctx.slots = 127;
    }
    void TearDown() override {
        e4_file_test::TearDown();
        direct_io_pin = saved;
    }
    // A volume of one empty file, mounted with `opts`: the file opened.
    open_file* fresh_open(u32 bs, u32 opts, inode_record** inode) {
        make(bs, 1, bs == 1024 ? 8192 : 4096);
        return mount_open(opts, 0, inode);
    }
    long transfer(int rw, open_file* f, s64 offset, u32 length, async_request* r = nullptr) {
        async_request sync{};
        if (!r) {
            sync.key = async_key_sync;
            r = &sync;
        }
        r->file = f;
        io_segment seg{u32(uptr(buffer)), length};
        return f->mapping->ops->direct_io(rw, r, &seg, offset, 1);
    }
    async_request* queued_request() {
        auto* r = static_cast<async_request*>(sized_alloc(sizeof(async_request), alloc_kernel | alloc_zero));
        r->users = 2;
        r->context = &ctx;
        list_init(&r->run_link);
        list_add_tail(&r->active_link, &ctx.active_list);
        ctx.active++;
        return r;
    }
    // The test holds the file: the request's last reference must not drop it.
    void release(async_request* r) {
        r->file = nullptr;
        async_io_request_put(r);
    }
    s64 answer(u32 i) { return reinterpret_cast<async_io_event*>(static_cast<u8*>(ring) + 32 + 32 * i)->result; }
    // Whether the file's blocks [first, first + count) are all mapped and unwritten (false
    // when all are written; a mixture fails).
    bool unwritten(inode_record* inode, u32 first, u32 count) {
        int kinds = 0;
        for (u32 at = first; at < first + count;) {
            e4_map_request look{0, at, first + count - at, 0};
            int n = e4_blocks_map(nullptr, inode, &look, 0);
            EXPECT_GT(n, 0) << at;
            if (n <= 0)
                return false;
            kinds |= look.flags & e4_map_unwritten ? 1 : 2;
            at += u32(n);
        }
        EXPECT_NE(kinds, 3) << first;
        return kinds == 1;
    }
    std::string direct_read(open_file* f, s64 offset, u32 length) {
        memset(buffer, 0xAA, length);
        long got = transfer(0, f, offset, length);
        EXPECT_EQ(got, long(length));
        return std::string(reinterpret_cast<char*>(buffer), got > 0 ? size_t(got) : 0);
    }
    long direct_write(open_file* f, s64 offset, const std::string& data, async_request* r = nullptr) {
        memcpy(buffer, data.data(), data.size());
        return transfer(1, f, offset, u32(data.size()), r);
    }
};

// A file of data, a hole and preallocated space, read and written directly in both block
// sizes: reads give zeroes over the hole and the unwritten space; writes into them convert
// exactly what they wrote; a growing write raises the size. e2fsck, debugfs cat and ex agree.
TEST_F(E4Direct, WritesInsideTheSizeConvertWhatTheyWrote) {
    const u32 k = 1024;
    for (u32 bs : {1024u, 4096u}) {
        SCOPED_TRACE(bs);
        finish4();
        inode_record* inode = nullptr;
        open_file* f = fresh_open(bs, e4_opt_data_ordered, &inode);
        ASSERT_NE(f, nullptr);
        // [0, 24K) data, [24K, 40K) hole, [40K, 64K) data, [64K, 96K) preallocated.
        std::string want = pattern(24 * k, 1) + std::string(16 * k, 0) + pattern(24 * k, 2) + std::string(32 * k, 0);
        ASSERT_EQ(write(f, 0, want.substr(0, 24 * k)), long(24 * k));
        ASSERT_EQ(write(f, 40 * k, want.substr(40 * k, 24 * k)), long(24 * k));
        ASSERT_EQ(f->ops->fsync(f, 0, INT64_MAX, 0), 0);
        ASSERT_EQ(e4_space_preallocate(f, 0, 64 * k, 32 * k), 0);
        ASSERT_EQ(inode_size_read(inode), s64(96 * k));
        EXPECT_EQ(direct_read(f, 0, 96 * k), want);

        struct write_case {
            s64 at;
            std::string data;
        } writes[] = {
            {4 * k, pattern(4 * k, 3)},    // over data
            {28 * k, pattern(8 * k, 4)},   // into the hole
            {68 * k, pattern(8 * k, 5)},   // into the preallocated space
            {96 * k, pattern(16 * k, 6)},  // growing the file
        };
        for (const write_case& p : writes) {
            SCOPED_TRACE(p.at);
            ASSERT_EQ(direct_write(f, p.at, p.data), long(p.data.size()));
            want.resize(std::max(want.size(), size_t(p.at) + p.data.size()));
            want.replace(size_t(p.at), p.data.size(), p.data);
        }
        const u32 kb_per_block = bs / k;
        EXPECT_FALSE(unwritten(inode, 28 / kb_per_block, 8 / kb_per_block));
        EXPECT_FALSE(unwritten(inode, 68 / kb_per_block, 8 / kb_per_block));
        EXPECT_TRUE(unwritten(inode, 76 / kb_per_block, 20 / kb_per_block));
        EXPECT_FALSE(e4_state_test(e4_i(inode), e4_state_dio_unwritten));
        EXPECT_EQ(inode_size_read(inode), s64(112 * k));
        EXPECT_EQ(direct_read(f, 0, 112 * k), want);
        EXPECT_EQ(inode->direct_io_count, 0);
        f0_settled_check(f, inode, want, true);
    }
}

// Queued writes: one into preallocated space is answered only after its range was converted;
// one over written blocks is answered by its completion. Journalled files move nothing
// directly (the caller writes through the page cache).
TEST_F(E4Direct, QueuedWritesAreAnsweredAfterTheirConversion) {
    inode_record* inode = nullptr;
    open_file* f = fresh_open(4096, e4_opt_data_ordered, &inode);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(e4_space_preallocate(f, 0, 0, 16 * 4096), 0);
    std::string data = pattern(4 * 4096, 7);

    async_request* r = queued_request();
    ASSERT_EQ(direct_write(f, 4 * 4096, data, r), async_queued);
    block_completions_run();
    // On the disk, not yet converted: no answer, and the blocks still read as zeroes.
    EXPECT_EQ(ctx.tail, 0u);
    EXPECT_TRUE(unwritten(inode, 4, 4));
    EXPECT_EQ(e4_i(inode)->unwritten_in_flight, 1);
    EXPECT_EQ(inode->direct_io_count, 1);
    ASSERT_EQ(e4_completed_io_run(inode), 0);
    ASSERT_EQ(ctx.tail, 1u);
    EXPECT_EQ(answer(0), s64(data.size()));
    EXPECT_FALSE(unwritten(inode, 4, 4));
    EXPECT_TRUE(unwritten(inode, 8, 8));
    EXPECT_EQ(inode->direct_io_count, 0);
    EXPECT_EQ(e4_i(inode)->live_io, 0);
    EXPECT_EQ(e4_i(inode)->unwritten_in_flight, 0);
    release(r);

    // Over what is now written: nothing to convert, the completion answers.
    std::string again = pattern(4 * 4096, 8);
    r = queued_request();
    ASSERT_EQ(direct_write(f, 4 * 4096, again, r), async_queued);
    block_completions_run();
    ASSERT_EQ(ctx.tail, 2u);
    EXPECT_EQ(answer(1), s64(again.size()));
    EXPECT_EQ(e4_i(inode)->live_io, 0);
    EXPECT_EQ(inode->direct_io_count, 0);
    release(r);
    EXPECT_EQ(ctx.active, 0);
    EXPECT_EQ(direct_read(f, 4 * 4096, 4 * 4096), again);
    f0_settled_check(f, inode, std::string(4 * 4096, 0) + again + std::string(8 * 4096, 0), true);

    f = fresh_open(4096, e4_opt_data_journal, &inode);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(direct_write(f, 0, data), 0);
    EXPECT_EQ(inode_size_read(inode), 0);
    close(f, inode);
}

// A device failing under a direct write into unwritten space: the write reports -5 (queued:
// its answer says so), the blocks stay unwritten and read as zeroes, nothing is left counted.
TEST_F(E4Direct, FailedWritesLeaveTheirBlocksUnwritten) {
    inode_record* inode = nullptr;
    open_file* f = fresh_open(4096, e4_opt_data_ordered, &inode);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(e4_space_preallocate(f, 0, 0, 8 * 4096), 0);
    std::string data = pattern(4 * 4096, 9);
    disk->fault = file_block_device::fail;
    disk->writes_ok = 0;
    EXPECT_EQ(direct_write(f, 0, data), -eio);
    async_request* r = queued_request();
    long got = direct_write(f, 4 * 4096, data, r);
    block_completions_run();
    if (got == async_queued) {
        ASSERT_EQ(ctx.tail, 1u);
        EXPECT_EQ(answer(0), -eio);
    } else {
        EXPECT_EQ(got, -eio);
    }
    release(r);
    disk->fault = file_block_device::none;
    EXPECT_EQ(e4_completed_io_run(inode), 0);
    EXPECT_TRUE(unwritten(inode, 0, 8));
    EXPECT_FALSE(e4_state_test(e4_i(inode), e4_state_dio_unwritten));
    EXPECT_EQ(inode->direct_io_count, 0);
    EXPECT_EQ(direct_read(f, 0, 8 * 4096), std::string(8 * 4096, 0));
    f0_settled_check(f, inode, std::string(8 * 4096, 0), true);
}

// In the no-lock direct-read mode a mapping that makes unwritten blocks for a write says so
// in the buffer, whose write then converts them; otherwise the buffer carries no such mark.
TEST_F(E4Direct, NoLockReadModeMarksBuffersForConversion) {
    for (bool nolock : {false, true}) {
        SCOPED_TRACE(nolock);
        finish4();
        inode_record* inode = nullptr;
        open_file* f = fresh_open(4096, e4_opt_data_ordered | (nolock ? e4_opt_dioread_nolock : 0), &inode);
        ASSERT_NE(f, nullptr);
        block_buffer map{};
        map.size = 2 * 4096;
        ASSERT_EQ(e4_block_map_cb_unwritten(inode, 3, &map, 1), 0);
        EXPECT_TRUE(bb_test(&map, bb_mapped));
        EXPECT_EQ(bb_test(&map, e4_bb_uninit), nolock);
        EXPECT_TRUE(unwritten(inode, 3, 2));
        e4_state_clear(e4_i(inode), e4_state_dio_unwritten);
        close(f, inode);
    }
}

// A full volume: growing direct writes end with -28 (after the retries a forced commit
// allows) and give back what the failed one allocated; the size is what was accepted.
TEST_F(E4Direct, AFullVolumeRefusesAndGivesBackWhatTheFailedWriteTook) {
    inode_record* inode = nullptr;
    make(1024, 1, 4096);
    open_file* f = mount_open(e4_opt_data_ordered, 0, &inode);
    ASSERT_NE(f, nullptr);
    std::string want;
    long got = 0;
    for (u32 i = 0; i < 100 && (got = direct_write(f, s64(want.size()), pattern(64 * 1024, i))) > 0; ++i)
        want += pattern(64 * 1024, i);
    EXPECT_EQ(got, -enospc);
    ASSERT_GT(want.size(), 0u);
    EXPECT_EQ(inode_size_read(inode), s64(want.size()));
    EXPECT_TRUE(list_empty(&e4_i(inode)->orphan_link));
    f0_settled_check(f, inode, want, false);
}

// A direct write growing a file, cut at every point of the device's write log: each cut is
// clean once replayed, and after the fsync the file reads whole.
TEST_F(E4Direct, GrowingWritesSurviveEveryCut) {
    std::string base;
    inode_record* inode = nullptr;
    open_file* f = logged_f0_open(e4_opt_data_ordered, &base, &inode);
    ASSERT_NE(f, nullptr);
    std::string first = pattern(20 * 1024, 10);
    std::string more = pattern(36 * 1024, 11);
    ASSERT_EQ(direct_write(f, 0, first), long(first.size()));
    ASSERT_EQ(direct_write(f, s64(first.size()), more), long(more.size()));
    ASSERT_EQ(f->ops->fsync(f, 0, INT64_MAX, 0), 0);
    std::vector<synced_file> synced = {{{first + more}, disk->log.size()}};
    close(f, inode);
    std::vector<file_block_log_entry> log = log_and_power_off();
    every_cut_checked(base, log, synced);
}

// A direct transfer's begin and end events carry the inode, the range and the direction,
// and the end its result, on the extent path and the block-mapped one alike.
struct transfer_seen {
    u32 ino;
    s64 offset;
    u32 length;
    s32 rw;
    s32 result;
};
void transfer_begin_probe(void* data, const inode_record* inode, s64 offset, u32 length, s32 rw) {
    static_cast<std::vector<transfer_seen>*>(data)->push_back({inode->number, offset, length, rw, 0});
}
void transfer_end_probe(void* data, const inode_record* inode, s64 offset, u32 length, s32 rw, s32 result) {
    static_cast<std::vector<transfer_seen>*>(data)->push_back({inode->number, offset, length, rw, result});
}

TEST_F(E4Direct, TransfersReportTheirRangeAndResult) {
    inode_record* inode = nullptr;
    open_file* f = fresh_open(4096, e4_opt_data_ordered, &inode);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(e4_space_preallocate(f, 0, 0, 32768), 0);
    std::vector<transfer_seen> begins, ends;
    ASSERT_EQ(tracepoint_probe_add("e4_ev_direct_io_begin", reinterpret_cast<void*>(&transfer_begin_probe), &begins), 0);
    ASSERT_EQ(tracepoint_probe_add("e4_ev_direct_io_end", reinterpret_cast<void*>(&transfer_end_probe), &ends), 0);
    EXPECT_EQ(direct_write(f, 8192, pattern(4096, 1)), 4096);   // inside the size: the extent path
    EXPECT_EQ(direct_read(f, 0, 16384).size(), 16384u);           // a read: the block-mapped path
    tracepoint_probe_remove("e4_ev_direct_io_begin", nullptr, nullptr);
    tracepoint_probe_remove("e4_ev_direct_io_end", nullptr, nullptr);
    rcu_callbacks_run();
    ASSERT_EQ(begins.size(), 2u);
    ASSERT_EQ(ends.size(), 2u);
    const transfer_seen want[] = {{inode->number, 8192, 4096, 1, 4096}, {inode->number, 0, 16384, 0, 16384}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        for (const transfer_seen* got : {&begins[i], &ends[i]}) {
            EXPECT_EQ(got->ino, want[i].ino);
            EXPECT_EQ(got->offset, want[i].offset);
            EXPECT_EQ(got->length, want[i].length);
            EXPECT_EQ(got->rw, want[i].rw);
        }
        EXPECT_EQ(ends[i].result, want[i].result);
    }
    close(f, inode);
}

}  // namespace
}  // namespace kern
