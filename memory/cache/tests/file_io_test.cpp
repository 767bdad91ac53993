// Generic page-cache reads and writes on a scriptfs file whose pages read a byte pattern: end
// of file, user buffers that become unusable in the middle of a transfer, the write limits
// (0x7fffffff, the superblock's maximum, the file-size limit, block devices), and truncation
// of the cache (the straddling page zeroed, a page under write-back removed by the second pass).
#include <cstring>
#include <vector>

#include "base/host/user_fault.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/process/resource_limits.h"
#include "core/process/task_list.h"
#include "memory/cache/file_io.h"
#include "memory/cache/truncate.h"
#include "memory/cache/tests/pattern_file.h"
#include "base/block/block_layer.h"
#include "vfs/block/block_request.h"
#include "vfs/block/async_request.h"
#include "vfs/files/open_file.h"
#include "vfs/tests/vfs_fixture.h"
#include "vfs/writeback/backing_device.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

u8 pattern(u64 off) { return pattern_byte(off); }

// A page index at which the running thread's user limit is lowered to `limit`, standing for a
// user buffer whose rest became unmapped.
// And a page index at whose beginning the page before it is written out by someone else (as
// reclaim would), standing for write-back meeting a page the write has just dirtied.
struct {
    u32 lower_at = ~0u;
    u32 limit = 0;
    u32 clean_before = ~0u;
    file_mapping_record* mapping = nullptr;
} fs_state;

void maybe_lower(u32 index) {
    if (index == fs_state.lower_at)
        current_thread()->user_address_limit = fs_state.limit;
    if (index == fs_state.clean_before) {
        page_record* q = page_cache_find(fs_state.mapping, index - 1);
        page_lock(q);
        page_dirty_clear_before_io(q);
        page_unlock_and_wake(q);
        page_ref_drop(q);
    }
}

// The pattern file's write end, dirtying through the page cache's own marking.
int marking_write_end(open_file*, file_mapping_record* m, s64 pos, u32, u32 copied, page_record* p, void*) {
    if (pos + copied > inode_size_read(m->owner))
        inode_size_write(m->owner, pos + copied);
    page_flag_set(p, pg_uptodate);
    if (copied)
        page_mark_dirty(p);
    page_unlock_and_wake(p);
    page_ref_drop(p);
    return int(copied);
}
constexpr file_mapping_operation_table marking_ops = {
    .read_page = pattern_read_page,
    .write_begin = pattern_write_begin,
    .write_end = marking_write_end,
};

class file_io_test : public vfs_test {
protected:
    mount_public* mnt = nullptr;
    direntry* entry = nullptr;
    inode_record* inode = nullptr;
    open_file* file = nullptr;
    u32 saved_limit = 0;
    static constexpr u32 user_limit = 0xfffffffe;

    void SetUp() override {
        vfs_test::SetUp();
        fs_state.lower_at = ~0u;
        fs_state.clean_before = ~0u;
        pattern_page_hook = maybe_lower;
        saved_limit = current_thread()->user_address_limit;
        // Test buffers may lie anywhere in the 32-bit process: a limit short of the kernel's
        // all-ones keeps them "user" memory.
        current_thread()->user_address_limit = user_limit;
        mnt = mount_fresh();
        mnt->sb->max_file_size = s64(1) << 40;
        entry = add_child(mnt->root, "data");
        inode = entry->inode;
        inode->data.ops = &pattern_ops;
        inode->block_bits = 12;
        path_pair p = {mount_hold(mnt), direntry_hold(entry)};
        file = file_alloc_for_path(&p, file_mode_read | file_mode_write, nullptr);
        ASSERT_NE(file, nullptr);
        file->status_flags |= file_status_no_atime;
    }
    void TearDown() override {
        current_thread()->user_address_limit = saved_limit;
        pattern_page_hook = nullptr;
        file_put(file);
        mapping_truncate_from(&inode->data, 0);
        direntry_subtree_release(mnt->root);
        unmount(mnt);
        // The radix reserve holds nodes of this test's allocator.
        radix_preload_drain();
        vfs_test::TearDown();
        // The fixture's tasks are gone: later tests of this program walk the task list.
        list_init(&all_tasks);
    }
    long read(std::vector<io_segment> segs, s64 pos, s64* end = nullptr) {
        async_request r;
        async_request_init_sync(&r, file, pos, 0);
        long n = file_read_through_cache(&r, segs.data(), u32(segs.size()), pos);
        if (end)
            *end = r.position;
        return n;
    }
    long write(std::vector<io_segment> segs, s64 pos, s64* end = nullptr) {
        async_request r;
        async_request_init_sync(&r, file, pos, 0);
        long n = file_write_locked(&r, segs.data(), u32(segs.size()), pos);
        if (end)
            *end = r.position;
        return n;
    }
    static io_segment seg(void* p, u32 len) { return {u32(uptr(p)), len}; }
};

TEST_F(file_io_test, reads_stop_at_the_end_of_file_and_empty_requests_touch_nothing) {
    inode_size_write(inode, 10000);
    std::vector<u8> buf(3 * page_size, 0xee);
    EXPECT_EQ(read({seg(buf.data(), 0), seg(buf.data(), 0)}, 0), 0);
    EXPECT_EQ(inode->data.page_count, 0u);
    s64 end = 0;
    EXPECT_EQ(read({seg(buf.data(), 100)}, 10000, &end), 0);  // at the end
    EXPECT_EQ(read({seg(buf.data(), 100)}, 20000), 0);        // beyond it
    EXPECT_EQ(read({seg(buf.data(), u32(buf.size()))}, 6000, &end), 4000);
    EXPECT_EQ(end, 10000);
    for (u32 i = 0; i < 4000; ++i)
        ASSERT_EQ(buf[i], pattern(6000 + i)) << i;
    EXPECT_EQ(buf[4000], 0xee);
    // Two segments, the second reaching past the end of file.
    std::vector<u8> a(100), b(9000);
    EXPECT_EQ(read({seg(a.data(), 100), seg(b.data(), 9000)}, 1000, &end), 9000);
    EXPECT_EQ(b[0], pattern(1100));
    EXPECT_EQ(b[8899], pattern(9999));
    EXPECT_EQ(end, 10000);
}

// Page indexes are 32 bits: a position is checked before it becomes one, or 2^44 would read
// page 0 again.
TEST_F(file_io_test, positions_past_the_last_page_index_read_nothing_and_never_wrap) {
    const s64 limit = s64(1) << 44;
    pattern_page_hook = nullptr;  // its "never" index is the last one, read here
    inode_size_write(inode, 10000);
    std::vector<u8> buf(100, 0xee);
    for (s64 pos : {limit, limit + 5000, 3 * limit + 100})
        EXPECT_EQ(read({seg(buf.data(), 100)}, pos), 0) << std::hex << pos;
    EXPECT_EQ(buf[0], 0xee);
    EXPECT_EQ(inode->data.page_count, 0u);
    // A size past the last index (as a damaged disk inode may say): the last page reads to its
    // end, and the position stops there.
    inode_size_write(inode, limit + 8192);
    std::vector<u8> two(200);
    s64 end = 0;
    EXPECT_EQ(read({seg(two.data(), 200)}, limit - 100, &end), 100);
    EXPECT_EQ(end, limit);
    EXPECT_EQ(two[99], pattern(u64(limit) - 1));
    EXPECT_EQ(read({seg(two.data(), 200)}, limit), 0);
    // Writes there have no page either: a device that large ends its writes at the last index.
    struct { s64 pos; u32 len; int result; u32 len_after; } dev_rows[] = {
        {limit - 10, 100, 0, 10}, {limit, 1, -enospc, 1}};
    for (auto& r : dev_rows) {
        s64 p = r.pos;
        u32 l = r.len;
        file->status_flags |= file_status_large_file;
        EXPECT_EQ(file_write_checks(file, &p, &l, true), r.result) << std::hex << r.pos;
        EXPECT_EQ(l, r.len_after) << std::hex << r.pos;
    }
    // A range end past the last index still covers every page up to it.
    mapping_truncate_from(&inode->data, 0);
    inode_size_write(inode, 4 * page_size);
    std::vector<u8> all(4 * page_size);
    ASSERT_EQ(read({seg(all.data(), u32(all.size()))}, 0), long(all.size()));
    mapping_truncate_range(&inode->data, 2 * page_size, limit + page_size - 1);
    EXPECT_EQ(inode->data.page_count, 2u);
}

TEST_F(file_io_test, a_buffer_that_faults_halfway_returns_the_bytes_before_the_fault) {
    inode_size_write(inode, 4 * page_size);
    std::vector<u8> buf(3 * page_size);
    // Read: the buffer becomes unusable while page 1 is read.
    fs_state.lower_at = 1;
    fs_state.limit = u32(uptr(buf.data())) + page_size + 100;
    s64 end = 0;
    EXPECT_EQ(read({seg(buf.data(), u32(buf.size()))}, 0, &end), long(page_size));
    EXPECT_EQ(end, page_size);
    current_thread()->user_address_limit = user_limit;
    // A fault before any byte: -14.
    current_thread()->user_address_limit = u32(uptr(buf.data())) - 1;
    EXPECT_EQ(read({seg(buf.data(), 10)}, 0), -efault);
    current_thread()->user_address_limit = user_limit;
    // A later segment past the limit is cut off: the segments before it are read.
    std::vector<u8> a(10);
    current_thread()->user_address_limit = u32(uptr(a.data())) + 9;
    io_segment beyond = {u32(uptr(a.data())) + 0x10000, 10};
    EXPECT_EQ(read({seg(a.data(), 10), beyond}, 0), 10);
    current_thread()->user_address_limit = user_limit;
    // Write: the source becomes unreadable when the second page is begun.
    std::vector<u8> src(2 * page_size, 0x5a);
    fs_state.lower_at = 2;
    fs_state.limit = u32(uptr(src.data())) + page_size - 1;
    EXPECT_EQ(write({seg(src.data(), u32(src.size()))}, page_size, &end), long(page_size));
    EXPECT_EQ(end, 2 * page_size);
    current_thread()->user_address_limit = user_limit;
    std::vector<u8> back(page_size);
    EXPECT_EQ(read({seg(back.data(), page_size)}, page_size), long(page_size));
    EXPECT_EQ(back[0], 0x5a);
    EXPECT_EQ(back[page_size - 1], 0x5a);
}

// The source is faulted in many pages at a time: a write whose source faults from some page
// on (wherever that page falls in those runs, in either of two segments) stores exactly the
// pages before it, and -14 when the first faults. The copy stops at the predicate's first
// page as the fault-in does, so either taking a faulting page for present would show as pages
// written past it.
TEST_F(file_io_test, a_source_faulting_at_any_page_of_a_long_write_stops_it_there) {
    constexpr u32 pages = 40;
    std::vector<u8> src((pages + 1) * page_size);
    u8* base = reinterpret_cast<u8*>((uptr(src.data()) + page_size - 1) & ~uptr(page_size - 1));
    for (u32 i = 0; i < pages * page_size; ++i)
        base[i] = u8(0x80 | (i / page_size));
    static const u8* fault_from;
    static const u8* fault_end;
    fault_end = base + pages * page_size;
    struct row {
        u32 fault_page;
        u32 split;  // bytes in the first segment
    } rows[] = {{0, pages * page_size},  {1, pages * page_size},  {15, pages * page_size},
                {16, pages * page_size}, {17, pages * page_size}, {39, pages * page_size},
                {20, 5 * page_size + 7}, {5, 5 * page_size + 7}};
    for (auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << "fault at page " << r.fault_page << ", split " << r.split);
        mapping_truncate_from(&inode->data, 0);
        inode_size_write(inode, 0);
        fault_from = base + r.fault_page * page_size;
        host_user_fault = [](const void* a) { return a >= fault_from && a < fault_end; };
        long n = write({seg(base, r.split), seg(base + r.split, pages * page_size - r.split)}, 0);
        host_user_fault = nullptr;
        EXPECT_EQ(n, r.fault_page ? long(r.fault_page * page_size) : long(-efault));
        EXPECT_EQ(inode_size_read(inode), s64(r.fault_page * page_size));
        std::vector<u8> back(page_size);
        for (u32 p = 0; p < r.fault_page; ++p) {
            ASSERT_EQ(read({seg(back.data(), page_size)}, s64(p) * page_size), long(page_size));
            EXPECT_EQ(back[0], u8(0x80 | p));
            EXPECT_EQ(back[page_size - 1], u8(0x80 | p));
        }
    }
}

TEST_F(file_io_test, writes_past_the_end_extend_the_file_and_read_back) {
    std::vector<u8> src(5000);
    for (u32 i = 0; i < src.size(); ++i)
        src[i] = u8(i * 3);
    s64 end = 0;
    EXPECT_EQ(write({seg(src.data(), 1000), seg(src.data() + 1000, 4000)}, 3000, &end), 5000);
    EXPECT_EQ(end, 8000);
    EXPECT_EQ(inode_size_read(inode), 8000);
    std::vector<u8> back(5000);
    EXPECT_EQ(read({seg(back.data(), 5000)}, 3000), 5000);
    EXPECT_EQ(back, src);
    // Append writes go to the end whatever the position.
    file->status_flags |= file_status_append;
    EXPECT_EQ(write({seg(src.data(), 10)}, 0, &end), 10);
    EXPECT_EQ(end, 8010);
}

// A long write dirties its pages a run at a time: when it returns every page it dirtied is
// tagged and counted once, a page written out meanwhile is neither, and the pages put in ahead
// of a write that stopped short are read like any page never written.
TEST_F(file_io_test, a_long_write_leaves_its_dirty_pages_tagged_and_counted_once) {
    file_mapping_record* m = &inode->data;
    m->ops = &marking_ops;
    m->backing_device = &default_backing_device;
    fs_state.mapping = m;
    long d0 = global_stat_read(stat_file_dirty);
    // Pages 0-40 (the first and last in part); page 20 goes out while page 21 is begun.
    std::vector<u8> src(40 * page_size + 200, 0x33);
    fs_state.clean_before = 21;
    EXPECT_EQ(write({seg(src.data(), u32(src.size()))}, 100), long(src.size()));
    EXPECT_EQ(m->page_count, 41u);
    EXPECT_EQ(global_stat_read(stat_file_dirty), d0 + 40);
    page_record* tagged[64];
    u32 from = 0;
    u32 n = page_cache_find_tagged_batch(m, &from, page_tag_dirty, 64, tagged);
    EXPECT_EQ(n, 40u);
    for (u32 i = 0; i < n; ++i) {
        EXPECT_NE(tagged[i]->index, 20u);
        EXPECT_TRUE(page_flag_test(tagged[i], pg_dirty));
        page_ref_drop(tagged[i]);
    }
    EXPECT_TRUE(inode->state & inode_dirty_pages);
    mapping_truncate_from(m, 0);
    EXPECT_EQ(global_stat_read(stat_file_dirty), d0);
    inode_size_write(inode, 0);

    // The source becomes unreadable when page 3 of 10 is begun: three pages are written.
    fs_state.clean_before = ~0u;
    std::vector<u8> ten(10 * page_size, 0x44);
    fs_state.lower_at = 3;
    fs_state.limit = u32(uptr(ten.data())) + 3 * page_size - 1;
    EXPECT_EQ(write({seg(ten.data(), u32(ten.size()))}, 0), long(3 * page_size));
    current_thread()->user_address_limit = user_limit;
    EXPECT_EQ(global_stat_read(stat_file_dirty), d0 + 3);
    inode_size_write(inode, 10 * page_size);
    std::vector<u8> back(2 * page_size);
    EXPECT_EQ(read({seg(back.data(), u32(back.size()))}, 2 * page_size), long(back.size()));
    for (u32 i = 0; i < page_size; ++i)
        ASSERT_EQ(back[i], 0x44) << i;
    for (u32 i = page_size; i < back.size(); ++i)
        ASSERT_EQ(back[i], pattern(3 * page_size + i - page_size)) << i;
    mapping_truncate_from(m, 0);
    EXPECT_EQ(global_stat_read(stat_file_dirty), d0);
}

TEST_F(file_io_test, write_limits_table) {
    const s64 max = mnt->sb->max_file_size;
    struct row {
        s64 pos;
        u32 len;
        bool large;
        int result;
        u32 len_after;
    } rows[] = {
        {-1, 1, true, -einval, 1},
        {0x7fffffff, 1, false, -efbig, 1},
        {0x7fffffff, 0, false, 0, 0},           // a zero-length write passes
        {0x7ffffffe, 100, false, 0, 1},
        {0x7fffffff, 100, true, 0, 100},
        {max, 0, true, 0, 0},
        {max, 1, true, -efbig, 1},
        {max - 1, 100, true, 0, 1},
        {max + 1, 0, true, -efbig, 0},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.pos << " + " << r.len << (r.large ? " large" : ""));
        file->status_flags = (file->status_flags & ~file_status_large_file) | (r.large ? file_status_large_file : 0);
        s64 pos = r.pos;
        u32 len = r.len;
        EXPECT_EQ(file_write_checks(file, &pos, &len, false), r.result);
        EXPECT_EQ(len, r.len_after);
    }
    // The task's file-size limit: -27 at it, a cut below it.
    process_signal_record sig = {};
    resource_limits_default(sig.limits);
    sig.limits[1].current = 1000;
    process_signal_record* saved_sig = self->signal_record;
    self->signal_record = &sig;
    s64 pos = 990;
    u32 len = 20;
    EXPECT_EQ(file_write_checks(file, &pos, &len, false), 0);
    EXPECT_EQ(len, 10u);
    pos = 1000;
    EXPECT_EQ(file_write_checks(file, &pos, &len, false), -efbig);
    // Block devices ignore the limit but end at their size.
    inode_size_write(inode, 8192);
    struct { s64 pos; u32 len; int result; u32 len_after; } dev_rows[] = {
        {8192, 0, 0, 0}, {8192, 1, -enospc, 1}, {8190, 10, 0, 2}, {0x7fffffff, 1, -efbig, 1}};
    for (auto& r : dev_rows) {
        s64 p = r.pos;
        u32 l = r.len;
        file->status_flags &= ~file_status_large_file;
        EXPECT_EQ(file_write_checks(file, &p, &l, true), r.result) << r.pos;
        EXPECT_EQ(l, r.len_after) << r.pos;
    }
    self->signal_record = saved_sig;
}

TEST_F(file_io_test, truncation_mid_page_zeroes_the_tail_and_drops_the_rest) {
    inode_size_write(inode, 4 * page_size);
    std::vector<u8> buf(4 * page_size);
    ASSERT_EQ(read({seg(buf.data(), u32(buf.size()))}, 0), long(buf.size()));
    ASSERT_EQ(inode->data.page_count, 4u);
    // Page 3 is under write-back: the quick pass leaves it, the thorough pass waits for it.
    page_record* busy = page_cache_find(&inode->data, 3);
    page_lock(busy);
    page_writeback_begin(busy);
    page_unlock_and_wake(busy);
    // Its write-back ends from a completion, which the thorough pass's wait delivers.
    block_request done = {};
    done.private_data = busy;
    done.completion = [](block_request* r, int) { page_writeback_finish(static_cast<page_record*>(r->private_data)); };
    block_request_finish(&done, 0);
    inode_set_size_and_truncate(inode, page_size + 100);
    EXPECT_EQ(block_completions_run(), 0u);
    EXPECT_EQ(inode->data.page_count, 2u);
    EXPECT_EQ(page_cache_find(&inode->data, 2), nullptr);
    EXPECT_EQ(page_cache_find(&inode->data, 3), nullptr);
    EXPECT_EQ(busy->owner, nullptr);
    page_ref_drop(busy);
    page_record* p = page_cache_find(&inode->data, 1);
    ASSERT_NE(p, nullptr);
    const u8* a = static_cast<const u8*>(page_address(p));
    EXPECT_EQ(a[99], pattern(page_size + 99));
    for (u32 i = 100; i < page_size; ++i)
        ASSERT_EQ(a[i], 0) << i;
    page_ref_drop(p);
    // A page-aligned size keeps no partial page and zeroes nothing.
    inode_set_size_and_truncate(inode, page_size);
    EXPECT_EQ(inode->data.page_count, 1u);
    p = page_cache_find(&inode->data, 0);
    EXPECT_EQ(static_cast<const u8*>(page_address(p))[page_size - 1], pattern(page_size - 1));
    page_ref_drop(p);
}

TEST_F(file_io_test, invalidation_keeps_dirty_pages_and_drops_clean_ones) {
    inode_size_write(inode, 3 * page_size);
    std::vector<u8> buf(3 * page_size);
    ASSERT_EQ(read({seg(buf.data(), u32(buf.size()))}, 0), long(buf.size()));
    page_record* p = page_cache_find(&inode->data, 1);
    page_flag_set(p, pg_dirty);
    EXPECT_EQ(mapping_invalidate_clean_pages(&inode->data, 1, 1), 0u);
    EXPECT_EQ(mapping_invalidate_clean_pages(&inode->data, 0, 2), 2u);
    EXPECT_EQ(inode->data.page_count, 1u);
    // Without a launder operation a dirty page cannot go: -16.
    EXPECT_EQ(mapping_invalidate_range(&inode->data, 0, 5), -ebusy);
    EXPECT_EQ(inode->data.page_count, 1u);
    page_flag_clear(p, pg_dirty);
    page_ref_drop(p);
    EXPECT_EQ(mapping_invalidate_all(&inode->data), 0);
    EXPECT_EQ(inode->data.page_count, 0u);
}

}  // namespace
}  // namespace kern
