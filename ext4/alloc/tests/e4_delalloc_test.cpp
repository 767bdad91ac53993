// Delayed allocation on ext4 images: writes reserve space in the dirty-clusters counter and
// write-back turns the reservation into blocks (the counter back to 0); writes fall back to
// allocating at once when space runs short; a full volume refuses with -28 and loses nothing
// it accepted; write-back collects runs (a block-mapped file's 64-block step cut inside a
// page, the cyclic wrap); a failing device leaves the new extents unwritten and fsync -5; a
// run that can never be placed is reported, not dropped silently; crash cuts of delayed
// writes leave volumes the checker accepts.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "base/host/user_fault.h"
#include "ext4/alloc/e4_delalloc.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/journal2/journal2.h"
#include "ext4/inode/tests/e4_file_fixture.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_record.h"
#include "vfs/block/async_request.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_request.h"

namespace kern {
namespace {

constexpr u32 delayed_ordered = e4_opt_delalloc | e4_opt_data_ordered;

class E4Delalloc : public e4_file_test {
protected:
    s64 dirty() { return batched_counter_sum(&fs4->dirty_clusters); }
    int fsync(open_file* f) { return f->ops->fsync(f, 0, INT64_MAX, 0); }
    // fsync leaves no reservation; closed and unmounted, the volume is clean and `path`
    // holds `want`.
    void synced_volume_check(open_file* f, inode_record* inode, const std::string& path, const std::string& want) {
        ASSERT_EQ(fsync(f), 0);
        EXPECT_EQ(dirty(), 0);
        close(f, inode);
        finish4();
        std::string out;
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
        EXPECT_EQ(s.debugfs("cat " + path), want);
    }
    // Mounts with `opts` and opens /f<i>: the inode held in `inode`.
    u32 extents_of(const std::string& path) {
        std::string ex = s.debugfs("ex " + path);
        u32 n = 0;
        for (size_t at = ex.find(" - "); at != std::string::npos; at = ex.find(" - ", at + 1))
            ++n;
        return n / 2;  // each leaf line names a logical and a physical range
    }
};

// Each new block reserves one cluster plus its metadata estimate; a write over a reserved
// block reserves nothing more; write-back and truncation bring the counter back to 0.
TEST_F(E4Delalloc, DirtyClustersFollowReservationsAndReturnToZero) {
    for (bool extents : {true, false}) {
        SCOPED_TRACE(extents);
        finish4();
        make(4096, 2, 8192, extents ? "" : ",^64bit,^extent");
        inode_record* inode = nullptr;
        open_file* f = mount_open(delayed_ordered, 0, &inode);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(inode->data.ops->write_pages, e4_delalloc_pages_write_out);
        EXPECT_EQ(dirty(), 0);
        std::string data = pattern(10 * 4096, 1);
        ASSERT_EQ(write(f, 0, data), long(data.size()));
        e4_inode_mem* ei = e4_i(inode);
        EXPECT_EQ(ei->reserved_data, 10u);
        EXPECT_EQ(dirty(), s64(ei->reserved_data + ei->reserved_meta));
        EXPECT_EQ(ei->reserved_meta, extents ? 1u : 0u);  // a tree level; direct blocks need none
        ASSERT_EQ(write(f, 100, "again"), 5);  // inside a delayed block: no new reservation
        EXPECT_EQ(ei->reserved_data, 10u);
        e4_map_request look{0, 0, 10, 0};
        EXPECT_EQ(e4_blocks_map(nullptr, inode, &look, 0), 0);  // nothing allocated yet
        EXPECT_EQ(ei->disk_size, 0);
        ASSERT_EQ(fsync(f), 0);
        EXPECT_EQ(ei->reserved_data, 0u);
        EXPECT_EQ(ei->reserved_meta, 0u);
        EXPECT_EQ(dirty(), 0);
        EXPECT_EQ(ei->disk_size, s64(data.size()));
        data.replace(100, 5, "again");
        // Delayed blocks dropped by a truncation give their reservation back.
        inode_record* other = iget(ino_of("/f1"));
        ASSERT_NE(other, nullptr);
        open_file* g = open(other);
        ASSERT_EQ(write(g, 0, pattern(5 * 4096 + 7, 2)), 5 * 4096 + 7);
        EXPECT_GT(dirty(), 0);
        ASSERT_EQ(truncate(other, 4096), 0);
        EXPECT_EQ(e4_i(other)->reserved_data, 1u);
        ASSERT_EQ(truncate(other, 0), 0);
        EXPECT_EQ(e4_i(other)->reserved_data, 0u);
        EXPECT_EQ(dirty(), 0);
        close(g, other);
        close(f, inode);
        finish4();
        std::string out;
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
        EXPECT_EQ(s.debugfs("cat /f0"), data);
        EXPECT_EQ(s.debugfs("cat /f1"), "");
        if (extents) {
            EXPECT_EQ(extents_of("/f0"), 1u);
        }
    }
}

// Write calls of many whole pages through the file's write entry, the source in user memory:
// when a call ends, every cluster counted dirty belongs to a delayed block it wrote, whether it
// wrote all its pages or stopped short at a source page that faults; write-back brings the
// counter back to 0 and the file reads back as written. 1 KiB blocks (four a page) and 4 KiB.
TEST_F(E4Delalloc, AWriteCallLeavesOnlyItsBlocksReservedWhereverItStops) {
    auto call_write = [](open_file* f, s64 pos, const u8* src, u32 len) {
        io_segment seg = {u32(uptr(src)), len};
        async_request r;
        async_request_init_sync(&r, f, pos, 0);
        return f->ops->aio_write(&r, &seg, 1, pos);
    };
    for (u32 bs : {1024u, 4096u}) {
        SCOPED_TRACE(bs);
        finish4();
        make(bs, 1, 32768 * 1024 / bs);
        inode_record* inode = nullptr;
        open_file* f = mount_open(delayed_ordered, 0, &inode);
        ASSERT_NE(f, nullptr);
        e4_inode_mem* ei = e4_i(inode);
        u32 per_page = page_size / bs;
        std::string data = pattern(24 * page_size, 5);
        memcpy(user_good, data.data(), 16 * page_size);
        ASSERT_EQ(call_write(f, 0, user_good, 16 * page_size), long(16 * page_size));
        EXPECT_EQ(ei->reserved_data, 16 * per_page);
        EXPECT_EQ(dirty(), s64(ei->reserved_data + ei->reserved_meta));
        // The source's ninth page faults: the call stops after eight of its sixteen.
        static const u8* fault_from;
        fault_from = user_good + 8 * page_size;
        memcpy(user_good, data.data() + 16 * page_size, 8 * page_size);
        host_user_fault = [](const void* a) { return a >= fault_from && a < user_good + user_area_size; };
        long n = call_write(f, 16 * page_size, user_good, 16 * page_size);
        host_user_fault = nullptr;
        ASSERT_EQ(n, long(8 * page_size));
        EXPECT_EQ(ei->reserved_data, 24 * per_page);
        EXPECT_EQ(dirty(), s64(ei->reserved_data + ei->reserved_meta));
        EXPECT_EQ(inode_size_read(inode), s64(data.size()));
        synced_volume_check(f, inode, "/f0", data);
    }
}

// The fallback test by its two bounds (free below 1.5 x dirty, free below dirty plus the
// watermark), and a write begun under it that allocates at once.
TEST_F(E4Delalloc, FallsBackToImmediateAllocationBelowOneAndAHalfTimesDirty) {
    make(4096, 1, 8192);
    inode_record* inode = nullptr;
    open_file* f = mount_open(delayed_ordered, 0, &inode);
    ASSERT_NE(f, nullptr);
    s64 free = batched_counter_sum(&fs4->free_clusters);
    s64 watermark = s64(4) * batched_counter_batch * max_cpus;
    ASSERT_GT(free, 3 * watermark);
    struct {
        s64 free, dirty;
        int low;
    } cases[] = {
        {free, 0, 0},
        {free, free / 2, 0},                  // 2 x free = 4 x dirty
        {free, free * 2 / 3 + 1, 1},          // just past 1.5 x dirty
        {free, free - watermark + 1, 1},      // inside the watermark
        {watermark - 1, 0, 1},                // the watermark alone
    };
    for (auto& c : cases) {
        batched_counter_set(&fs4->free_clusters, c.free);
        batched_counter_set(&fs4->dirty_clusters, c.dirty);
        EXPECT_EQ(e4_delalloc_space_low(m->sb), c.low) << c.free << " " << c.dirty;
    }
    batched_counter_set(&fs4->free_clusters, free);
    batched_counter_set(&fs4->dirty_clusters, free * 2 / 3 + 1);
    ASSERT_EQ(write(f, 0, pattern(8192, 3)), 8192);
    EXPECT_EQ(e4_i(inode)->reserved_data, 0u);
    e4_map_request look{0, 0, 2, 0};
    EXPECT_EQ(e4_blocks_map(nullptr, inode, &look, 0), 2);  // placed by the write itself
    batched_counter_set(&fs4->dirty_clusters, 0);
    ASSERT_EQ(fsync(f), 0);
    close(f, inode);
    finish4();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    EXPECT_EQ(s.debugfs("cat /f0"), pattern(8192, 3));
}

// Writes into a small volume until it refuses: -28, and every byte accepted before is on the
// disk after fsync and remount; the counter drains to 0.
TEST_F(E4Delalloc, AFullVolumeRefusesWithNoSpaceAndKeepsWhatItAccepted) {
    make(1024, 1, 4096);
    inode_record* inode = nullptr;
    open_file* f = mount_open(delayed_ordered, 0, &inode);
    ASSERT_NE(f, nullptr);
    std::string data = pattern(8 << 20, 4);
    long n = write(f, 0, data);
    ASSERT_GT(n, 0);
    ASSERT_LT(n, long(data.size()));
    EXPECT_EQ(write(f, n, data.substr(size_t(n), 4096)), -enospc);
    ASSERT_EQ(fsync(f), 0);
    EXPECT_EQ(dirty(), 0);
    EXPECT_EQ(e4_i(inode)->reserved_data, 0u);
    EXPECT_EQ(inode_size_read(inode), n);
    close(f, inode);
    finish4();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    EXPECT_EQ(s.debugfs("cat /f0"), data.substr(0, size_t(n)));
}

// Runs: a large extent file (several 8 MiB runs) lands contiguous; a block-mapped file whose
// runs start one block into a page has its 64-block step end inside a page, which the next
// run must take up; the counter of dirty delayed pages.
TEST_F(E4Delalloc, RunsCoverLargeFilesAndBlockMappedStepsCutInsidePages) {
    make(1024, 2, 65536, ",^64bit,^extent");
    inode_record* inode = nullptr;
    open_file* f = mount_open(delayed_ordered, 0, &inode);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(write(f, 0, "x"), 1);
    ASSERT_EQ(fsync(f), 0);  // block 0 placed: every later run starts at block 1
    std::string data = pattern(300 * 1024, 5);
    data[0] = 'x';
    ASSERT_EQ(write(f, 1, data.substr(1)), long(data.size() - 1));
    EXPECT_EQ(e4_dirty_pages_count(inode, 0, 1000), 0u);  // page 0 holds a placed block
    EXPECT_EQ(e4_dirty_pages_count(inode, 1, 1000), 74u);
    EXPECT_EQ(e4_dirty_pages_count(inode, 1, 10), 10u);
    ASSERT_EQ(fsync(f), 0);
    EXPECT_EQ(dirty(), 0);
    EXPECT_FALSE(mapping_has_tag(&inode->data, page_tag_dirty));
    close(f, inode);
    umount4();
    make(4096, 2, 16384);
    f = mount_open(delayed_ordered, 1, &inode);
    ASSERT_NE(f, nullptr);
    std::string big = pattern(20 << 20, 6);
    ASSERT_EQ(write(f, 0, big), long(big.size()));
    synced_volume_check(f, inode, "/f1", big);
    EXPECT_LE(extents_of("/f1"), 2u);
}

// A cyclic write-back that finds nothing from its cursor goes round once from 0 and stops
// before the cursor.
TEST_F(E4Delalloc, CyclicWriteBackWrapsOnceToTheStart) {
    make(4096, 1, 8192);
    inode_record* inode = nullptr;
    open_file* f = mount_open(delayed_ordered, 0, &inode);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(write(f, 0, pattern(5 * 4096, 7)), 5 * 4096);
    inode->data.writeback_cursor = 10;
    writeout_request wbc{writeout_none, 1024, 0, 0, 0x7fffffffffffffffll, writeout_flag_cyclic};
    EXPECT_EQ(inode->data.ops->write_pages(&inode->data, &wbc), 0);
    EXPECT_EQ(wbc.flags, writeout_flag_cyclic);
    EXPECT_EQ(wbc.pages_to_write, 1024 - 5);
    EXPECT_EQ(e4_i(inode)->reserved_data, 0u);
    EXPECT_EQ(inode->data.writeback_cursor, 5u);
    // Dirty pages behind a cursor that has some in front: only those in front this time.
    ASSERT_EQ(write(f, 0, "a"), 1);
    ASSERT_EQ(write(f, 7 * 4096, "b"), 1);
    inode->data.writeback_cursor = 6;
    wbc = {writeout_none, 1024, 0, 0, 0x7fffffffffffffffll, writeout_flag_cyclic};
    EXPECT_EQ(inode->data.ops->write_pages(&inode->data, &wbc), 0);
    EXPECT_EQ(e4_i(inode)->reserved_data, 0u);
    page_record* p0 = page_cache_find(&inode->data, 0);
    ASSERT_NE(p0, nullptr);
    EXPECT_TRUE(page_flag_test(p0, pg_dirty));
    page_ref_drop(p0);
    ASSERT_EQ(fsync(f), 0);
    close(f, inode);
    finish4();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
}

// Unwritten-first write-back on a failing device: the new extents stay unwritten (reading
// as zeroes), fsync reports -5, and the volume is consistent.
TEST_F(E4Delalloc, AFailingDeviceLeavesExtentsUnwrittenAndFsyncFails) {
    // Through the buffer path and through multi-block requests.
    for (bool mblk : {false, true}) {
        SCOPED_TRACE(mblk);
        finish4();
        make(4096, 1, 4096);
        inode_record* inode = nullptr;
        open_file* f =
            mount_open(delayed_ordered | e4_opt_dioread_nolock | (mblk ? e4_opt_mblk_io_submit : 0), 0, &inode);
        ASSERT_NE(f, nullptr);
        std::string data = pattern(6 * 4096, 8);
        ASSERT_EQ(write(f, 0, data), long(data.size()));
        disk->fault = file_block_device::fail;
        disk->writes_ok = 0;
        EXPECT_EQ(fsync(f), -eio);
        disk->fault = file_block_device::none;
        e4_map_request look{0, 0, 6, 0};
        EXPECT_EQ(e4_blocks_map(nullptr, inode, &look, 0), 6);
        EXPECT_TRUE(look.flags & e4_map_unwritten);
        EXPECT_EQ(dirty(), 0);
        page_record* page = page_cache_find(&inode->data, 2);
        ASSERT_NE(page, nullptr);
        EXPECT_FALSE(page_flag_test(page, pg_writeback));  // (its error state went to fsync)
        page_ref_drop(page);
        f0_settled_check(f, inode, std::string(6 * 4096, 0), true);
    }
}

// Multi-block submission: the pages of a run reach the device as one request per run of
// contiguous blocks (not one per block), and in unwritten-first mode the range is converted
// once the requests complete.
TEST_F(E4Delalloc, MultiBlockSubmissionSendsARequestPerContiguousRun) {
    for (u32 bs : {1024u, 4096u}) {
        for (bool nolock : {false, true}) {
            if (nolock && bs != 4096)
                continue;  // the mode needs page-sized blocks
            SCOPED_TRACE(std::to_string(bs) + (nolock ? " unwritten-first" : ""));
            finish4();
            make(bs, 1, 16384);
            inode_record* inode = nullptr;
            u32 opts = delayed_ordered | e4_opt_mblk_io_submit | (nolock ? e4_opt_dioread_nolock : 0);
            open_file* f = mount_open(opts, 0, &inode);
            ASSERT_NE(f, nullptr);
            const u32 pages = 40, blocks = pages * (4096 / bs);
            std::string data = pattern(pages * 4096 - 100, 3);  // the last page ends inside
            ASSERT_EQ(write(f, 0, data), long(data.size()));
            size_t before = disk->log.size();
            ASSERT_EQ(fsync(f), 0);
            e4_map_request look{0, 0, blocks, 0};
            ASSERT_EQ(e4_blocks_map(nullptr, inode, &look, 0), int(blocks));
            EXPECT_FALSE(look.flags & e4_map_unwritten);
            u64 first = look.physical * (bs / 512), end = first + u64(blocks) * (bs / 512);
            u32 requests = 0;
            u64 covered = 0;
            for (size_t i = before; i < disk->log.size(); ++i) {
                const file_block_log_entry& e = disk->log[i];
                if (e.kind != file_block_log_entry::write || e.sector + e.sectors <= first || e.sector >= end)
                    continue;
                ++requests;
                covered += e.sectors;
            }
            EXPECT_EQ(covered, end - first);
            u32 per_request = std::min<u32>(blockreq_max_vectors(fs4->device), 256);
            EXPECT_LE(requests, (pages + per_request - 1) / per_request + 1) << per_request;
            f0_settled_check(f, inode, data, false);
        }
    }
}

// Write-back of a block-mapped file comes in runs of 64 blocks (16 pages of 1 KiB blocks),
// each run its own request; held in one plug, runs that continue each other on the disk
// reach it joined.
TEST_F(E4Delalloc, RunsContiguousOnTheDiskJoinInOneRequest) {
    make(1024, 1, 8192, ",^64bit,^extent");
    inode_record* inode = nullptr;
    open_file* f = mount_open(delayed_ordered | e4_opt_mblk_io_submit, 0, &inode);
    ASSERT_NE(f, nullptr);
    ASSERT_FALSE(e4_has_extents(e4_i(inode)));
    const u32 blocks = 512;  // eight runs
    std::string data = pattern(blocks * 1024, 5);
    ASSERT_EQ(write(f, 0, data), long(data.size()));
    size_t before = disk->log.size();
    ASSERT_EQ(fsync(f), 0);
    // The file's physical runs (the indirect blocks sit between some of them).
    std::vector<std::pair<u64, u64>> runs;  // first sector, end sector
    for (u32 b = 0; b < blocks;) {
        e4_map_request look{0, b, blocks - b, 0};
        int n = e4_blocks_map(nullptr, inode, &look, 0);
        ASSERT_GT(n, 0) << b;
        u64 first = look.physical * 2, end = first + u64(n) * 2;
        if (!runs.empty() && runs.back().second == first)
            runs.back().second = end;
        else
            runs.push_back({first, end});
        b += u32(n);
    }
    u32 requests = 0;
    for (size_t i = before; i < disk->log.size(); ++i) {
        const file_block_log_entry& e = disk->log[i];
        if (e.kind != file_block_log_entry::write)
            continue;
        for (auto [first, end] : runs)
            if (e.sector < end && e.sector + e.sectors > first) {
                ++requests;
                break;
            }
    }
    u32 per_request = std::min<u32>(blockreq_max_vectors(fs4->device), 256);
    EXPECT_LE(requests, u32(runs.size()) + (blocks + per_request - 1) / per_request) << runs.size() << " runs";
    f0_settled_check(f, inode, data, false);
}

// Without delayed allocation, in unwritten-first mode a write allocates unwritten extents:
// a lookup sees them unwritten until the page is on the disk, written after; a failing
// device leaves them unwritten (reading as zeroes, never as stale blocks) and fsync -5.
TEST_F(E4Delalloc, UnwrittenFirstWritesWithoutDelayedAllocationConvertOnceWritten) {
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failing device" : "");
        finish4();
        make(4096, 1, 4096);
        inode_record* inode = nullptr;
        open_file* f = mount_open(e4_opt_data_ordered | e4_opt_dioread_nolock, 0, &inode);
        ASSERT_NE(f, nullptr);
        // Pages 2-6, the last one written only in part, after a two-page hole.
        std::string data = pattern(4 * 4096 + 1000, 6);
        ASSERT_EQ(write(f, 2 * 4096, data), long(data.size()));
        // Each block is looked up alone: extents made for I/O are not merged before it ends.
        auto lookups = [&](u32 want) {
            for (u32 b = 2; b < 7; ++b) {
                e4_map_request look{0, b, 1, 0};
                ASSERT_EQ(e4_blocks_map(nullptr, inode, &look, 0), 1) << b;
                EXPECT_EQ(look.flags & (e4_map_unwritten | e4_map_mapped), want) << b;
            }
        };
        lookups(e4_map_unwritten);
        if (failing) {
            disk->fault = file_block_device::fail;
            disk->writes_ok = 0;
        }
        EXPECT_EQ(fsync(f), failing ? -eio : 0);
        disk->fault = file_block_device::none;
        lookups(failing ? e4_map_unwritten : e4_map_mapped);
        std::string want = std::string(2 * 4096, 0) + (failing ? std::string(data.size(), 0) : data);
        f0_settled_check(f, inode, want, failing);
    }
}

// A delayed run that can never be placed (the space its reservation stood for was taken
// behind the counter's back): the pages are dropped with the mapping's error set, so fsync
// reports it, and their reservation goes back.
TEST_F(E4Delalloc, AnUnplaceableRunIsReportedAndReleasesItsReservation) {
    make(1024, 2, 4096);
    inode_record* inode = nullptr;
    open_file* f = mount_open(delayed_ordered, 0, &inode);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(write(f, 0, pattern(3 * 4096, 9)), 3 * 4096);
    ASSERT_GT(dirty(), 0);
    // Another file takes every free block as though it had reserved them.
    inode_record* thief = iget(ino_of("/f1"));
    ASSERT_NE(thief, nullptr);
    e4_state_set(e4_i(thief), e4_state_delalloc_reserved);  // the allocator charges nothing
    for (u32 block = 0; e4_free_clusters_total(fs4);) {
        journal2_handle* h = e4_handle_start_inode(thief, 40);
        ASSERT_FALSE(is_err(h));
        e4_map_request mr{0, block, 256, 0};
        int n = e4_blocks_map(h, thief, &mr, e4_get_create);
        if (n > 0) {
            block += u32(n);
            inode_size_write(thief, s64(block) * 1024);
            e4_i(thief)->disk_size = s64(block) * 1024;
            e4_inode_mark_dirty(h, thief);
        }
        E4_HANDLE_STOP(h);
        if (n <= 0)
            break;
    }
    ASSERT_EQ(e4_free_clusters_total(fs4), 0u);
    EXPECT_LT(fsync(f), 0);
    EXPECT_EQ(e4_i(inode)->reserved_data, 0u);
    EXPECT_FALSE(mapping_has_tag(&inode->data, page_tag_dirty));
    EXPECT_EQ(dirty(), 0);
    e4_state_clear(e4_i(thief), e4_state_delalloc_reserved);
    close(f, inode);
    inode_put(thief);
    finish4();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
}

// Delayed writes of small and larger files, one truncated to 0 and rewritten, under the write
// log: every cut, replayed by the checker, is clean; fsynced files read back whole.
TEST_F(E4Delalloc, DelayedWritesSurviveEveryCut) {
    std::vector<u32> ino;
    std::string base = logged_mount(1024, 4, 8192, delayed_ordered, &ino);
    std::vector<synced_file> synced;
    for (u32 i = 0; i < 4; ++i) {
        inode_record* inode = iget(ino[i]);
        ASSERT_NE(inode, nullptr);
        open_file* f = open(inode);
        std::string data = pattern(3000 + 90000 * i, i + 20);
        ASSERT_EQ(write(f, 0, data), long(data.size()));
        if (i == 2) {
            // Replaced: truncated to 0, rewritten, closed (which writes it out).
            ASSERT_EQ(fsync(f), 0);
            ASSERT_EQ(truncate(inode, 0), 0);
            data = pattern(50000, 77);
            ASSERT_EQ(write(f, 0, data), long(data.size()));
        }
        ASSERT_EQ(fsync(f), 0);
        synced.push_back({{data, data + "more"}, disk->log.size()});
        ASSERT_EQ(write(f, s64(data.size()), "more"), 4);  // delayed at the cut
        file_put(f);
        inode_put(inode);
    }
    std::vector<file_block_log_entry> log = log_and_power_off();
    every_cut_checked(base, log, synced);
}

// Blocks freed and handed out again to delayed data drop the device's stale cached copies of
// them (dirty ones would later overwrite the data): with stale blocks inside the new run and
// around it, both block sizes, the file reads back as written.
TEST_F(E4Delalloc, ReallocatedBlocksLoseTheirStaleDeviceCopies) {
    for (u32 bs : {1024u, 4096u}) {
        SCOPED_TRACE(bs);
        finish4();
        make(bs, 1, 8192);
        inode_record* inode = nullptr;
        open_file* f = mount_open(delayed_ordered, 0, &inode);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(write(f, 0, pattern(6 * bs, 3)), long(6 * bs));
        ASSERT_EQ(fsync(f), 0);
        e4_map_request first{0, 0, 6, 0};
        ASSERT_EQ(e4_blocks_map(nullptr, inode, &first, 0), 6);
        ASSERT_EQ(truncate(inode, 0), 0);
        ASSERT_EQ(e4_commit_force(m->sb), 0);  // the freed blocks become allocatable
        // Stale blocks every third block near the first placement: wherever the new run lands
        // there (the goal may have moved on), several of its blocks are stale, not all.
        for (u64 b = first.physical + 1; b < first.physical + 42; b += 3) {
            block_buffer* stale = buffer_get(fs4->device, b, bs);
            ASSERT_NE(stale, nullptr);
            memset(buffer_address(stale), 0x5a, bs);
            bb_set(stale, bb_up_to_date);
            buffer_mark_dirty(stale);
            buffer_release(stale);
        }
        std::string data = pattern(6 * bs, 9);
        ASSERT_EQ(write(f, 0, data), long(data.size()));
        ASSERT_EQ(fsync(f), 0);
        e4_map_request again{0, 0, 6, 0};
        ASSERT_EQ(e4_blocks_map(nullptr, inode, &again, 0), 6);
        // The fixture's point: the new blocks are among the stale ones.
        ASSERT_GE(again.physical, first.physical);
        ASSERT_LE(again.physical + 6, first.physical + 42);
        EXPECT_EQ(block_device_sync(fs4->device), 0);
        close(f, inode);
        finish4();
        std::string out;
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
        EXPECT_EQ(s.debugfs("cat /f0"), data);
    }
}

// A write ending inside a block already allocated moves the on-disk size at once, and the
// fsync after it makes that size durable (cut after it: the whole file); a journal that
// aborted refuses a delayed write with -30 before any page is taken.
TEST_F(E4Delalloc, AnExtensionInsideAnAllocatedBlockIsLoggedAndAnAbortedJournalRefuses) {
    std::string base;
    inode_record* inode = nullptr;
    open_file* f = logged_f0_open(delayed_ordered, &base, &inode);
    ASSERT_NE(f, nullptr);
    std::string data = pattern(3000, 5);
    ASSERT_EQ(write(f, 0, data), long(data.size()));
    ASSERT_EQ(fsync(f), 0);
    EXPECT_EQ(e4_i(inode)->disk_size, 3000);
    ASSERT_EQ(write(f, 3000, "more"), 4);  // inside block 2, allocated by the fsync
    EXPECT_EQ(e4_i(inode)->disk_size, 3004);
    ASSERT_EQ(fsync(f), 0);
    std::vector<synced_file> synced = {{{data + "more"}, disk->log.size()}};
    u32 pages = inode->data.page_count;
    journal2_abort(fs4->journal, -5);
    EXPECT_EQ(write(f, 8192, "late"), -30);
    EXPECT_EQ(inode->data.page_count, pages);
    EXPECT_EQ(inode_size_read(inode), 3004);
    file_put(f);
    inode_put(inode);
    std::vector<file_block_log_entry> log = log_and_power_off();
    every_cut_checked(base, log, synced);
}

// A block in the first or last cluster of a neighbouring extent is placed in that cluster:
// the physical block by its offset in the cluster, the length up to the cluster's end, the
// extent's start or the next extent; other clusters, and one-block clusters, are not.
TEST(E4ClusterReuse, ABlockInANeighboursClusterIsPlacedThere) {
    e4_fs_info fs{};
    superblock_record sb{};
    sb.private_data = &fs;
    struct {
        e4_extent_header h;
        e4_extent_leaf e[2];
    } leaf{};
    leaf.h.entries = 2;
    leaf.h.max_entries = 2;
    leaf.e[0] = {9, 5, 0, 1001};  // blocks 9..13 at 1001..1005
    leaf.e[1] = {15, 2, 0, 2000};
    e4_ext_path path{};
    path.header = &leaf.h;
    path.ext = &leaf.e[0];
    struct {
        u32 ratio, logical, length;
        int reused;
        u64 physical;
        u32 mapped;
    } cases[] = {
        {4, 8, 8, 1, 1000, 1},   // before the extent, in its first cluster: up to its start
        {4, 14, 8, 1, 1006, 1},  // after it, in its last cluster: up to the next extent at 15
        {4, 16, 4, 0, 0, 0},     // a cluster of its own
        {4, 3, 2, 0, 0, 0},
        {1, 14, 1, 0, 0, 0},     // one block per cluster
    };
    for (auto& c : cases) {
        fs.cluster_ratio = c.ratio;
        fs.cluster_bits = c.ratio == 4 ? 2 : 0;
        e4_map_request map{0, c.logical, c.length, 0};
        ASSERT_EQ(e4_cluster_reuse_neighbour(&sb, &map, &leaf.e[0], &path), c.reused) << c.logical;
        if (c.reused) {
            EXPECT_EQ(map.physical, c.physical) << c.logical;
            EXPECT_EQ(map.length, c.mapped) << c.logical;
            EXPECT_TRUE(map.flags & e4_map_from_cluster);
        }
    }
}

}  // namespace
}  // namespace kern
