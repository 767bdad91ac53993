// A write-back error belongs to the file that was written: after the flusher failed to write
// a file's pages, a sync or another caller's syncfs waits for them but leaves the error, and
// the writer's fsync reports it once.
#include "memory/cache/page_cache.h"
#include "memory/cache/truncate.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/tests/fd_fixture.h"
#include "vfs/writeback/backing_device.h"
#include "vfs/writeback/sync_calls.h"
#include "vfs/writeback/writeback.h"

namespace kern {
namespace {

backing_device_record device;
bool device_fails = false;
u32 pages_written = 0;

// A disk that takes each page at once, or fails it as a broken one would.
int write_one(page_record* page, writeout_request*, void*) {
    if (!page_dirty_clear_before_io(page)) {
        page_unlock_and_wake(page);
        return 0;
    }
    page_writeback_begin(page);
    page_unlock_and_wake(page);
    if (device_fails) {
        page_flag_set(page, pg_error);
        mapping_set_error(page_mapping(page), -eio);
    }
    page_writeback_finish(page);
    ++pages_written;
    return 0;
}
int write_pages(file_mapping_record* m, writeout_request* wbc) { return mapping_write_dirty_pages(m, wbc, write_one, nullptr); }
const file_mapping_operation_table disk_ops = {.write_pages = write_pages};
const file_ops file_ops_with_fsync = {.fsync = file_sync_generic};

class sync_keeps_errors_test : public fd_test {
protected:
    mount_public* m = nullptr;
    inode_record* written = nullptr;
    int writer = -1, other = -1;

    inode_record* file(const char* name, int* fd) {
        inode_record* i = add_child(m->root, name)->inode;
        inode_hash_insert(i, i->number);
        i->data.ops = &disk_ops;
        *fd = open_at(0, 0, file_mode_read | file_mode_write, &file_ops_with_fsync, i);
        file_at(*fd)->mapping = &i->data;
        return i;
    }
    void SetUp() override {
        fd_test::SetUp();
        device = backing_device_record{};
        ASSERT_EQ(backing_device_setup_named(&device, "failing", 0), 0);
        m = mount_fresh();
        m->root->sb->backing_device = &device;
        written = file("written", &writer);
        file("other", &other);
        device_fails = false;
        pages_written = 0;
    }
    void TearDown() override {
        mapping_truncate_from(&written->data, 0);
        direntry_subtree_release(m->root);
        unmount(m);
        backing_device_unregister(&device);
        rcu_callbacks_run();
        radix_preload_drain();
        fd_test::TearDown();
    }
    // Three dirty pages of the written file, which the flusher then fails to write.
    void flusher_fails_the_write() {
        inode_size_write(written, 3 * page_size);
        for (u32 i = 0; i < 3; ++i) {
            page_record* p = page_cache_lookup_or_add(&written->data, i, alloc_kernel);
            ASSERT_NE(p, nullptr);
            page_flag_set(p, pg_uptodate);
            page_mark_dirty(p);
            page_unlock_and_wake(p);
            page_ref_drop(p);
        }
        device_fails = true;
        pages_written = 0;
        EXPECT_GT(writeback_inodes_direct(&device.wb, 1024, wb_reason_background), 0);
        EXPECT_EQ(pages_written, 3u);
        device_fails = false;
    }
};

TEST_F(sync_keeps_errors_test, the_writers_fsync_reports_the_flushers_error_once_after_sync_or_syncfs) {
    struct {
        const char* name;
        long (*call)(int other);
    } ways[] = {
        {"sync", [](int) { return sync_call(); }},
        {"syncfs on another file", [](int fd) { return sync_fs_call(fd); }},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.name);
        ASSERT_NO_FATAL_FAILURE(flusher_fails_the_write());
        EXPECT_EQ(w.call(other), 0) << "nothing failed in its own write-out";
        EXPECT_EQ(fsync_call(writer), -eio) << "the error went to another caller";
        EXPECT_EQ(fsync_call(writer), 0) << "reported once";
        EXPECT_EQ(fsync_call(other), 0) << "never another file's";
    }
}

}  // namespace
}  // namespace kern
