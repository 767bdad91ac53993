// The sync calls on scripted files: the range-sync argument table, what each call asks of the
// file and its mapping, bad descriptors, and sticky write errors reaching the next sync.
#include <vector>

#include "base/lib/radix_tree.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/truncate.h"
#include "vfs/tests/fd_fixture.h"
#include "core/kernel/setting.h"
#include "memory/cache/page_cache.h"
#include "vfs/writeback/sync_calls.h"

namespace kern {
namespace {

// Drives the sync calls against files whose operations write nothing and instead log their
// arguments in two file-wide vectors. A range sync goes through the file's mapping and ends in
// record_write_pages; fsync, fdatasync and synchronous writes go through the file's operation
// table and end in record_fsync. The fixture clears both logs before a test, which then issues
// calls and compares the logged ranges and modes with what it expects. Two tests work on the
// mapping itself instead, one on its recorded error and one on its cached pages.
struct recorded_writeout {
    u32 mode;
    s64 start, end;
};
// Both ends are inclusive: a one-byte write at 8192 is logged as 8192 to 8192.
struct recorded_fsync {
    s64 start, end;
    int data_only;
};
std::vector<recorded_writeout> writeouts;
std::vector<recorded_fsync> fsyncs;
// What record_fsync returns to its caller; SetUp puts it back to 0 so that a failure set by one
// test does not reach the next.
int fsync_result = 0;

// Reports success without touching a page, so an error from a range sync in these tests comes from
// the argument checks or from one recorded on the mapping.
int record_write_pages(file_mapping_record*, writeout_request* r) {
    writeouts.push_back({r->sync_mode, r->range_start, r->range_end});
    return 0;
}
const file_mapping_operation_table recording_mapping_ops = {.write_pages = record_write_pages};

int record_fsync(open_file*, s64 start, s64 end, int data_only) {
    fsyncs.push_back({start, end, data_only});
    return fsync_result;
}
const file_ops syncing_ops = {.fsync = record_fsync};
const file_ops plain_ops = {};

constexpr s64 largest = 0x7fffffffffffffffll;

class sync_calls_test : public fd_test {
protected:
    mount_public* m = nullptr;
    direntry* e = nullptr;
    direntry* fifo = nullptr;

    void SetUp() override {
        fd_test::SetUp();
        writeouts.clear();
        fsyncs.clear();
        fsync_result = 0;
        m = mount_fresh();
        e = add_child(m->root, "file");
        fifo = add_child(m->root, "fifo", inode_mode_fifo | 0644);
        // The fifo's mapping does not get the recording operations; its descriptor is there to be
        // refused.
        e->inode->data.ops = &recording_mapping_ops;
    }
    // Undoes SetUp backwards: the entries go before their mount, and the mount before the base
    // fixture.
    void TearDown() override {
        direntry_subtree_release(m->root);
        unmount(m);
        fd_test::TearDown();
    }
    // The range sync works through the file's mapping, so the helper points it at the inode's own
    // pages. A test that needs a file without this calls open_at directly.
    int open_file_at(const file_ops* ops, direntry* entry, u32 mode = file_mode_read | file_mode_write) {
        int fd = open_at(0, 0, mode, ops, entry->inode);
        file_at(fd)->mapping = &entry->inode->data;
        return fd;
    }
};

// Two rows pin the upper bound. Offset 4096 plus length (1 << 44) - 4096 is exactly 1 << 44, so
// the end becomes largest; one byte less stays below it and keeps its inclusive end, (1 << 44) -
// 2.
TEST(sync_range_check, argument_table) {
    struct row {
        s64 offset, length;
        u32 flags;
        int result;
        s64 start, end;
    } rows[] = {
        {0, 0, 8, -einval, 0, 0},                     // unknown flag
        {-1, 10, 2, -einval, 0, 0},                   // negative offset
        {0, -1, 2, -einval, 0, 0},                    // negative length
        {largest, 1, 2, -einval, 0, 0},               // the end overflows
        {largest - 10, 20, 7, -einval, 0, 0},
        {s64(1) << 44, 10, 7, 1, 0, 0},               // past the page cache: nothing to do
        {0, 0, 7, 0, 0, largest},                     // length 0: to the end of the file
        {4096, 100, 2, 0, 4096, 4195},                // end inclusive
        {4096, (s64(1) << 44) - 4096, 1, 0, 4096, largest},  // an end past the cache counts as 0
        {4096, (s64(1) << 44) - 4097, 4, 0, 4096, (s64(1) << 44) - 2},
        {0, 1, 0, 0, 0, 0},                           // no flags: a valid no-op
    };
    for (const row& r : rows) {
        // The -7 marks show up in the comparison if the check returns 0 without setting the range.
        // For the other results the row's start and end are only fillers and are not compared.
        s64 start = -7, end = -7;
        int got = sync_range_check(r.offset, r.length, r.flags, &start, &end);
        EXPECT_EQ(got, r.result) << r.offset << "+" << r.length << " flags " << r.flags;
        if (got == 0 && r.result == 0) {
            EXPECT_EQ(start, r.start) << r.offset << "+" << r.length;
            EXPECT_EQ(end, r.end) << r.offset << "+" << r.length;
        }
    }
}

TEST_F(sync_calls_test, range_sync_writes_the_range_and_refuses_bad_descriptors) {
    int fd = open_file_at(&syncing_ops, e);
    EXPECT_EQ(sync_range_core(fd, 4096, 100, sync_range_write), 0);
    ASSERT_EQ(writeouts.size(), 1u);
    EXPECT_EQ(writeouts[0].mode, 0u);  // started, not waited for
    EXPECT_EQ(writeouts[0].start, 4096);
    EXPECT_EQ(writeouts[0].end, 4195);
    EXPECT_EQ(sync_range_core(fd, 0, 0, sync_range_write), 0);
    ASSERT_EQ(writeouts.size(), 2u);
    EXPECT_EQ(writeouts[1].end, largest);
    EXPECT_EQ(sync_range_core(fd, 0, 0, sync_range_wait_before | sync_range_wait_after), 0);
    EXPECT_EQ(writeouts.size(), 2u) << "waiting alone writes nothing";

    // Descriptor 99 is not open, so the results give the order of the checks: flags first, then an
    // offset past the cache, and the descriptor last.
    EXPECT_EQ(sync_range_core(99, 0, 0, 7), -ebadf);
    EXPECT_EQ(sync_range_core(99, 0, 0, 8), -einval) << "flags are checked first";
    EXPECT_EQ(sync_range_core(99, s64(1) << 44, 0, 7), 0) << "past the cache: no descriptor needed";
    // This file has a mapping and an fsync operation, so the path-only mode alone accounts for the
    // refusal.
    int path_fd = open_file_at(&syncing_ops, e, file_mode_path_only);
    EXPECT_EQ(sync_range_core(path_fd, 0, 0, 7), -ebadf);
    // The helper sets a mapping here too, so -espipe comes from the kind of inode and not from a
    // missing mapping.
    int fifo_fd = open_file_at(&plain_ops, fifo);
    EXPECT_EQ(sync_range_core(fifo_fd, 0, 0, 7), -espipe);
    int unmapped = open_at(0, 0, file_mode_read, &syncing_ops, e->inode);
    EXPECT_EQ(sync_range_core(unmapped, 0, 0, 7), -einval);
}

TEST_F(sync_calls_test, fsync_and_fdatasync_ask_the_file_over_the_whole_range) {
    int fd = open_file_at(&syncing_ops, e);
    EXPECT_EQ(fsync_call(fd), 0);
    EXPECT_EQ(fdatasync_call(fd), 0);
    ASSERT_EQ(fsyncs.size(), 2u);
    EXPECT_EQ(fsyncs[0].start, 0);
    EXPECT_EQ(fsyncs[0].end, largest);
    EXPECT_EQ(fsyncs[0].data_only, 0);
    EXPECT_EQ(fsyncs[1].data_only, 1);
    // Stays set to the end of the test. The file system sync below still returns 0 on the same
    // descriptor, so it does not take its result from the file's fsync operation.
    fsync_result = -eio;
    EXPECT_EQ(fsync_call(fd), -eio) << "the file's error is the call's";

    int plain = open_file_at(&plain_ops, e);
    EXPECT_EQ(fdatasync_call(plain), -einval) << "no fsync operation";
    EXPECT_EQ(fsync_call(77), -ebadf);
    EXPECT_EQ(fdatasync_call(-1), -ebadf);
    EXPECT_EQ(sync_fs_call(77), -ebadf);
    int path_fd = open_file_at(&syncing_ops, e, file_mode_path_only);
    EXPECT_EQ(fsync_call(path_fd), -ebadf);
    EXPECT_EQ(sync_fs_call(path_fd), -ebadf);
    EXPECT_EQ(sync_fs_call(fd), 0) << "a memory-only file system has nothing to write";
    EXPECT_EQ(sync_call(), 0);
}

// The inclusive end is position + length - 1: 100 + 50 - 1 = 149. The flags accumulate, so the
// last write carries both bits, and the full sync wins with data_only 0.
TEST_F(sync_calls_test, synchronous_writes_sync_exactly_the_written_range) {
    int fd = open_file_at(&syncing_ops, e);
    open_file* f = file_at(fd);
    EXPECT_EQ(file_write_sync_if_needed(f, 100, 50), 0);
    EXPECT_TRUE(fsyncs.empty()) << "not a synchronous file";
    f->status_flags |= 0x1000;  // data sync
    EXPECT_EQ(file_write_sync_if_needed(f, 100, 50), 0);
    f->status_flags |= 0x100000;  // full sync
    EXPECT_EQ(file_write_sync_if_needed(f, 8192, 1), 0);
    ASSERT_EQ(fsyncs.size(), 2u);
    EXPECT_EQ(fsyncs[0].start, 100);
    EXPECT_EQ(fsyncs[0].end, 149);
    EXPECT_EQ(fsyncs[0].data_only, 1);
    EXPECT_EQ(fsyncs[1].start, 8192);
    EXPECT_EQ(fsyncs[1].end, 8192);
    EXPECT_EQ(fsyncs[1].data_only, 0);
}

// A write error recorded on the mapping reaches the next waiter once, even when the pages
// that failed are gone from the cache.
TEST_F(sync_calls_test, sticky_write_errors_reach_the_next_sync_once) {
    int fd = open_file_at(&syncing_ops, e);
    file_mapping_record* mapping = &e->inode->data;
    // With no page in the cache, the error can come only from the mapping's own record.
    ASSERT_EQ(mapping->page_count, 0u);
    mapping_set_error(mapping, -enospc);
    EXPECT_EQ(mapping_writeout_wait_range(mapping, 0, largest), -enospc);
    EXPECT_EQ(mapping_writeout_wait_range(mapping, 0, largest), 0);
    mapping_set_error(mapping, -eio);
    // The same rule through the call: waiting alone starts no write-out, yet it collects the
    // recorded error and clears it.
    EXPECT_EQ(sync_range_core(fd, 0, 0, sync_range_wait_after), -eio);
    EXPECT_EQ(sync_range_core(fd, 0, 0, sync_range_wait_after), 0);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// Writing 1 drops a file's clean cached pages, but not a dirty one; values outside 1..3 are
// refused.
TEST_F(sync_calls_test, drop_caches_drops_clean_pages_only) {
    file_mapping_record* mapping = &e->inode->data;
    page_record* clean = page_cache_lookup_or_add(mapping, 0, alloc_kernel);
    page_record* dirty = page_cache_lookup_or_add(mapping, 1, alloc_kernel);
    ASSERT_TRUE(clean && dirty);
    page_flag_set(clean, pg_uptodate);
    page_flag_set(dirty, pg_uptodate);
    page_flag_set(dirty, pg_dirty);
    // The lookup hands back each page locked and with a reference. Both are given up here, so that
    // the cache alone holds the pages when the drop runs.
    page_unlock_and_wake(clean);
    page_unlock_and_wake(dirty);
    page_ref_drop(clean);
    page_ref_drop(dirty);
    ASSERT_EQ(mapping->page_count, 2u);
    current_thread()->user_address_limit = 0xffffffff;  // the texts are the test's memory
    char one[] = "1\n";
    size_t length = 2;
    u64 position = 0;
    EXPECT_EQ(drop_caches_handler(&drop_caches_setting, 1, one, &length, &position), 0);
    EXPECT_EQ(mapping->page_count, 1u);
    // The find takes a reference, which is dropped below; the null check is needed because a
    // failed EXPECT does not end the test.
    page_record* left = page_cache_find(mapping, 1);
    EXPECT_EQ(left, dirty);
    if (left)
        page_ref_drop(left);
    // The bit was set directly on the page, so it is cleared the same way before the truncate
    // removes the page.
    page_flag_test_clear(dirty, pg_dirty);
    char nine[] = "9\n";
    // The handler takes length and position by pointer, so both are set afresh for the second
    // write.
    length = 2;
    position = 0;
    // The refusal is judged by the stored value staying as it was; the handler's result is not
    // looked at.
    s32 before = *static_cast<s32*>(drop_caches_setting.data);
    drop_caches_handler(&drop_caches_setting, 1, nine, &length, &position);
    EXPECT_EQ(*static_cast<s32*>(drop_caches_setting.data), before) << "out of bounds: kept";
    mapping_truncate_from(mapping, 0);
    rcu_callbacks_run();
    radix_preload_drain();  // per-CPU tree nodes come from this test's memory
}

}  // namespace
}  // namespace kern
