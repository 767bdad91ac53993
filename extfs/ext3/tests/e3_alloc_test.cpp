// ext3 block allocation on a mounted volume: a block freed in the running transaction stays
// taken until that transaction commits (the bitmap's committed copy), the free-block counter
// gains only what really went free, and trim refuses ranges that name no block.
#include "base/journal/journal1.h"
#include "extfs/ext2/e2_balloc.h"
#include "extfs/ext3/tests/e3_fixture.h"

namespace kern {
namespace {

using e3_alloc = e3_test;

TEST_F(e3_alloc, block_freed_in_the_running_transaction_is_not_reused_before_its_commit) {
    (void)std::system(("mkdir -p " + s.tree).c_str());
    write_host_file(s.tree + "/f", "x");
    ASSERT_TRUE(s.make("-t ext3 -b 1024", 8192, true));
    u32 f = ino_of("/f");
    ASSERT_EQ(mount3("noreservation"), 0) << e2_log_text;
    inode_record* i = iget(f);
    ASSERT_NE(i, nullptr);
    journal1_handle* h = e3_handle_start(m->sb, 20);
    ASSERT_FALSE(is_err(h));
    int err = 0;
    u32 b = e3_block_new(h, i, 3000, &err);
    ASSERT_EQ(err, 0);
    ASSERT_NE(b, 0u);
    ASSERT_EQ(e3_handle_stop("test", h), 0);
    ASSERT_EQ(e3_commit_force(m->sb), 0);

    h = e3_handle_start(m->sb, 20);
    ASSERT_FALSE(is_err(h));
    e3_blocks_free(h, i, b, 1);
    // Clear in the live bitmap, still set in the committed copy: not handed out.
    u32 again = e3_block_new(h, i, b, &err);
    ASSERT_EQ(err, 0);
    EXPECT_NE(again, b);
    e3_blocks_free(h, i, again, 1);
    ASSERT_EQ(e3_handle_stop("test", h), 0);
    ASSERT_EQ(e3_commit_force(m->sb), 0);

    // Committed: the block is free for anyone now.
    h = e3_handle_start(m->sb, 20);
    ASSERT_FALSE(is_err(h));
    u32 later = e3_block_new(h, i, b, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(later, b);
    e3_blocks_free(h, i, later, 1);
    ASSERT_EQ(e3_handle_stop("test", h), 0);
    inode_put(i);
    finish3();
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
}

TEST_F(e3_alloc, freeing_counts_only_the_blocks_that_went_free) {
    (void)std::system(("mkdir -p " + s.tree).c_str());
    write_host_file(s.tree + "/f", "x");
    ASSERT_TRUE(s.make("-t ext3 -b 1024", 8192, true));
    u32 f = ino_of("/f");
    ASSERT_EQ(mount3("noreservation"), 0);
    inode_record* i = iget(f);
    ASSERT_NE(i, nullptr);
    journal1_handle* h = e3_handle_start(m->sb, 20);
    ASSERT_FALSE(is_err(h));
    int err = 0;
    u32 count = 2;
    u32 b = e3_blocks_new(h, i, 4000, &count, &err);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(count, 2u);
    s64 before = batched_counter_sum(&fs3->e2.free_blocks);
    // A run of four whose last two were never taken: two blocks go free.
    u32 freed = 0;
    e3_blocks_free_sb(h, m->sb, b, 4, &freed);
    EXPECT_EQ(freed, 2u);
    EXPECT_EQ(batched_counter_sum(&fs3->e2.free_blocks), before + 2);
    EXPECT_TRUE(logged("bit already cleared"));
    e3_handle_stop("test", h);
    inode_put(i);
    umount3();
}

TEST_F(e3_alloc, trim_ranges_that_name_no_block) {
    ASSERT_TRUE(s.make("-t ext3 -b 1024", 8192));
    ASSERT_EQ(mount3(""), 0);
    struct {
        u64 start, length, min_length;
        int result;
        u64 length_after;
    } cases[] = {
        {0, 100, 0, -einval, 100},                          // shorter than a block: no last block
        {1024, ~0ull - 100, 0, -einval, ~0ull - 100},       // the end wraps
        {0, 1 << 20, 9000ull * 1024, -einval, 1 << 20},     // minimum beyond a group
        {9000ull * 1024, 1024, 0, -einval, 1024},           // starts past the volume
        {0, 1024, 0, 0, 0},                                 // ends at the first data block
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.start);
        e3_trim_range r{c.start, c.length, c.min_length};
        EXPECT_EQ(e3_trim(m->sb, &r), c.result);
        EXPECT_EQ(r.length, c.length_after);
    }
    finish3();
    EXPECT_EQ(s.fsck(), 0);
}

}  // namespace
}  // namespace kern
