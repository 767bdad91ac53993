// A write-and-wait whose first page fails while the pages after it are still being written:
// it returns only once every page it sent has finished, and reports the error once.
#include <cstring>

#include "memory/cache/page_cache.h"
#include "memory/cache/writeout_commit.h"
#include "vfs/tests/block_fixture.h"

namespace kern {
namespace {

class writeout_wait_test : public block_test {
protected:
    static constexpr u32 pages = 4;
    scripted_file f;

    // A file of 1024-byte blocks at device blocks 400 on, its pages dirty with byte 0x40 + index;
    // the mapping of its first block fails with -5.
    void dirty_file_failing_first_block() {
        open_image(1 << 20, true);
        make_file(f, 10, s64(pages) * page_size);
        for (u64 b = 0; b < pages * 4; ++b)
            f.blocks[b] = 400 + b;
        f.fail_at = 0;
        f.fail_error = -eio;
        for (u32 i = 0; i < pages; ++i) {
            page_record* p = page_cache_lookup_or_add(&f.inode.data, i, alloc_kernel);
            ASSERT_NE(p, nullptr);
            std::memset(page_address(p), 0x40 + int(i), page_size);
            page_flag_set(p, pg_uptodate);
            page_mark_dirty(p);
            page_unlock_and_wake(p);
            page_ref_drop(p);
        }
    }
    u32 pages_under_writeback() {
        u32 n = 0;
        for (u32 i = 0; i < pages; ++i)
            if (page_record* p = page_cache_find(&f.inode.data, i)) {
                n += page_flag_test(p, pg_writeback);
                page_ref_drop(p);
            }
        return n;
    }
    void TearDown() override {
        mapping_drop_clean_pages(&f.inode.data);
        block_test::TearDown();
    }
};

TEST_F(writeout_wait_test, an_early_error_waits_for_every_page_sent_and_is_reported_once) {
    dirty_file_failing_first_block();
    EXPECT_EQ(mapping_writeout_wait_range(&f.inode.data, 0, 0x7fffffffffffffffll), -eio);
    EXPECT_EQ(pages_under_writeback(), 0u) << "returned while pages were still being written";
    auto got = file_bytes(404 * 1024, 3 * page_size);
    for (u32 i = 0; i < 3 * page_size; ++i)
        ASSERT_EQ(got[i], 0x41 + i / page_size) << i;
    EXPECT_EQ(mapping_writeout_wait_range(&f.inode.data, 0, 0x7fffffffffffffffll), 0) << "the same error again";
}

// A journal commit writes and waits for a file's pages on nobody's behalf: an error an earlier
// write left on the file is told to it but stays for the file's own fsync.
TEST_F(writeout_wait_test, a_commits_wait_tells_of_the_error_and_leaves_it) {
    dirty_file_failing_first_block();
    f.fail_at = -1;
    mapping_set_error(&f.inode.data, -eio);
    EXPECT_EQ(mapping_writeout_commit_wait(&f.inode.data), -eio);
    EXPECT_EQ(pages_under_writeback(), 0u);
    EXPECT_TRUE(f.inode.data.flags & mapping_flag_eio) << "the commit took the file's error";
    EXPECT_EQ(mapping_writeout_wait_range(&f.inode.data, 0, 0x7fffffffffffffffll), -eio);
    EXPECT_EQ(mapping_writeout_wait_range(&f.inode.data, 0, 0x7fffffffffffffffll), 0);
}

// A page whose write failed and was reported, then written again without fault: the next
// fsync answers 0, not the old failure once more.
TEST_F(writeout_wait_test, a_page_written_again_after_a_reported_failure_is_not_reported_again) {
    dirty_file_failing_first_block();
    f.fail_at = -1;
    disk->fault = file_block_device::fail;
    disk->writes_ok = 0;
    EXPECT_EQ(mapping_writeout_start(&f.inode.data), 0);  // the flusher's write
    EXPECT_EQ(mapping_wait_writeback_range_keep(&f.inode.data, 0, 0x7fffffffffffffffll), -eio) << "sync's wait";
    EXPECT_EQ(mapping_writeout_wait_range(&f.inode.data, 0, 0x7fffffffffffffffll), -eio) << "the writer's fsync";
    disk->fault = file_block_device::none;
    for (u32 i = 0; i < pages; ++i) {
        page_record* p = page_cache_find_locked(&f.inode.data, i);
        ASSERT_NE(p, nullptr);
        page_mark_dirty(p);
        page_unlock_and_wake(p);
        page_ref_drop(p);
    }
    EXPECT_EQ(mapping_writeout_wait_range(&f.inode.data, 0, 0x7fffffffffffffffll), 0);
    auto got = file_bytes(400 * 1024, pages * page_size);
    for (u32 i = 0; i < pages * page_size; ++i)
        ASSERT_EQ(got[i], 0x40 + i / page_size) << i;
}

}  // namespace
}  // namespace kern
