// The inode records' cache (a record freed and handed out again keeps what its constructor
// built and loses everything of its last use) and the release of device-cache pages (a page
// the journal still tracks stays, a checkpointed one goes, a checked one is reported).
#include "core/log/taint.h"
#include "ext4/tests/e4_fixture.h"
#include "memory/cache/page_cache.h"
#include "memory/objects/slab.h"
#include "memory/pages/page_alloc.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/rwsem.h"

namespace kern {
namespace {

class e4_records : public e4_test {};

TEST_F(e4_records, a_freed_record_comes_back_constructed) {
    inode_record* first = e4_inode_alloc(nullptr);
    ASSERT_NE(first, nullptr);
    e4_inode_mem* ei = e4_i(first);
    page_record* page = compound_head(virt_to_page(ei));
    ASSERT_TRUE(page_flag_test(page, pg_slab));
    EXPECT_EQ(page->private_word, u32(uptr(e4_inode_cache_get())));

    // A use that leaves every per-use field changed, and the semaphores used and let go.
    ei->block_map[0] = ei->block_map[14] = 0xdeadbeef;
    ei->delete_time = 99;
    ei->xattr_block = 1234;
    ei->block_group = 7;
    ei->dir_lookup_start = 3;
    ei->state = 0xff;
    ei->flags = ext_iflag_extents;
    ei->disk_size = 1 << 20;
    ei->create_time = ei->create_time_ns = 5;
    ei->last_alloc_group = 4;
    ei->reserved_data = ei->reserved_meta = ei->allocated_meta = 9;
    ei->meta_estimate_last = ei->meta_estimate_len = 2;
    ei->extra_isize = 32;
    ei->live_io = 1;
    ei->current_aio = ei;
    ei->unwritten_in_flight = 1;
    ei->ext_cache = {10, 2, 500};
    ei->sync_tid = ei->datasync_tid = 17;
    first->version = 40;
    first->data.writeback_cursor = 12;
    rw_sem_write(&ei->data_sem);
    rw_sem_release_write(&ei->data_sem);
    rw_sem_read(&ei->xattr_sem);
    rw_sem_release_read(&ei->xattr_sem);
    e4_inode_destroy(first);
    rcu_callbacks_run();

    // The cache hands the same object out again (last freed, first reused on this CPU).
    inode_record* again = e4_inode_alloc(nullptr);
    ASSERT_EQ(again, first);
    ei = e4_i(again);
    for (u32 w : ei->block_map)
        EXPECT_EQ(w, 0u);
    EXPECT_EQ(ei->delete_time, 0u);
    EXPECT_EQ(ei->xattr_block, 0u);
    EXPECT_EQ(ei->block_group, 0u);
    EXPECT_EQ(ei->dir_lookup_start, 0u);
    EXPECT_EQ(ei->state, 0u);
    EXPECT_EQ(ei->flags, 0u);
    EXPECT_EQ(ei->disk_size, 0);
    EXPECT_EQ(ei->jinode, nullptr);
    EXPECT_EQ(ei->create_time | ei->create_time_ns, 0u);
    EXPECT_EQ(ei->last_alloc_group, -1);
    EXPECT_EQ(ei->reserved_data | ei->reserved_meta | ei->allocated_meta, 0u);
    EXPECT_EQ(ei->meta_estimate_last | ei->meta_estimate_len, 0u);
    EXPECT_EQ(ei->extra_isize, 0);
    EXPECT_EQ(ei->live_io, 0);
    EXPECT_EQ(ei->current_aio, nullptr);
    EXPECT_EQ(ei->unwritten_in_flight, 0);
    EXPECT_EQ(ei->ext_cache.length, 0u);
    EXPECT_EQ(ei->sync_tid | ei->datasync_tid, 0u);
    EXPECT_EQ(again->version, 1u);
    EXPECT_EQ(again->data.writeback_cursor, 0u);
    EXPECT_TRUE(list_empty(&ei->orphan_link));
    EXPECT_TRUE(list_empty(&ei->completed_io));
    EXPECT_TRUE(list_empty(&ei->prealloc_list));
    // What the constructor built still works: both semaphores free for a writer.
    ASSERT_EQ(rw_sem_try_write(&ei->data_sem), 1);
    rw_sem_release_write(&ei->data_sem);
    ASSERT_EQ(rw_sem_try_write(&ei->xattr_sem), 1);
    rw_sem_release_write(&ei->xattr_sem);
    e4_inode_destroy(again);
}

TEST_F(e4_records, inodes_read_through_the_cache_survive_eviction_and_reuse) {
    // Files read, dropped and read again in turns reuse records: each comes back as the disk
    // says, never with the last user's map or size.
    ASSERT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
    write_host_file(s.tree + "/big", std::string(70 * 1024, 'b'));
    write_host_file(s.tree + "/small", "s");
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,^has_journal -b 1024", 8192, true));
    ASSERT_EQ(mount4("", sb_read_only), 0);
    u32 big = ino_of("/big"), small = ino_of("/small");
    for (int round = 0; round < 3; ++round) {
        for (u32 ino : {big, small}) {
            inode_record* inode = e4_inode_get(m->sb, ino);
            ASSERT_FALSE(is_err(inode));
            EXPECT_EQ(inode->size, ino == big ? 70 * 1024 : 1);
            EXPECT_EQ(e4_i(inode)->disk_size, inode->size);
            inode_put(inode);
            inode_prune(m->sb, 100);
            rcu_callbacks_run();
        }
    }
}

class e4_device_pages : public e4_test {
protected:
    page_record* metadata_page(block_buffer** out) {
        // An inode-table block of the last group: nothing else of the mount holds it.
        e4_disk_group_desc* d = e4_group_desc_get(fs4, fs4->groups - 1, nullptr);
        block_buffer* b = buffer_read_block(fs4->device, e4_gd_inode_table(fs4, d), fs4->block_size);
        *out = b;
        return b ? b->page : nullptr;
    }
    // Through the device cache's own release hook, as reclaim and the buffer layer ask: it
    // must reach the mounted volume's operation.
    int release(page_record* page) {
        buffer_lookup_caches_invalidate();
        page_lock(page);
        int r = page_release_private(page, alloc_kernel);
        page_unlock_and_wake(page);
        return r;
    }
};

TEST_F(e4_device_pages, a_page_the_journal_holds_stays_until_checkpointed) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum -b 4096", 8192));
    ASSERT_EQ(mount4(), 0);
    block_buffer* b = nullptr;
    page_record* page = metadata_page(&b);
    ASSERT_NE(page, nullptr);
    journal2_handle* h = e4_handle_start(m->sb, 4);
    ASSERT_FALSE(is_err(h));
    ASSERT_EQ(E4_JNL_WRITE_ACCESS(h, b), 0);
    ASSERT_EQ(E4_JNL_DIRTY_METADATA(h, nullptr, b), 0);
    ASSERT_EQ(E4_HANDLE_STOP(h), 0);
    buffer_release(b);
    EXPECT_EQ(release(page), 0);
    EXPECT_TRUE(page_has_buffers(page));

    // Committed and written home: the journal lets go and so does the page.
    journal2_lock_updates(fs4->journal);
    ASSERT_EQ(journal2_flush(fs4->journal), 0);
    journal2_unlock_updates(fs4->journal);
    EXPECT_EQ(release(page), 1);
    EXPECT_FALSE(page_has_buffers(page));
    finish4();
    EXPECT_EQ(s.fsck(), 0);
}

TEST_F(e4_device_pages, a_checked_page_is_reported_then_released) {
    for (const char* mk : {"-t ext4 -O ^metadata_csum -b 4096", "-t ext4 -O ^metadata_csum,^has_journal -b 4096"}) {
        SCOPED_TRACE(mk);
        ASSERT_TRUE(s.make(mk, 8192));
        ASSERT_EQ(mount4(), 0);
        block_buffer* b = nullptr;
        page_record* page = metadata_page(&b);
        ASSERT_NE(page, nullptr);
        buffer_release(b);
        taint_bits = 0;
        page_flag_set(page, pg_owner_private);
        EXPECT_EQ(release(page), 1);
        page_flag_clear(page, pg_owner_private);
        EXPECT_TRUE(taint_flag_test(taint_warning));
        taint_bits = 0;
        // A page without buffers is left as it is (and an unmarked one draws nothing).
        EXPECT_EQ(release(page), 0);
        EXPECT_FALSE(taint_flag_test(taint_warning));
        finish4();
    }
}

}  // namespace
}  // namespace kern
