// Removing ranges from extent trees on mke2fs-built images with a 1 MB journal (so long
// removals run out of credits and restart): truncation to sizes at the tree's edges and hole
// punching, each checked against debugfs's leaf extents (what was there minus the range),
// the file's bytes and e2fsck -fn.
#include "ext4/extents/tests/e4_extent_fixture.h"

namespace kern {
namespace {

class E4ExtentRemove : public e4_extent_test {
protected:
    // A fresh image with "frag" (3000 blocks, every other one written: 1500 extents, depth 2)
    // and "dense" (100 contiguous blocks, one extent).
    void image() {
        ext_scratch fresh;
        std::swap(s, fresh);
        frag_file("frag", 3000);
        tree_file("dense", {{0, 100 * 1024}});
        ASSERT_TRUE(s.make(recipe_1k, 16384, true));
        frag = ino_of("/frag");
        dense = ino_of("/dense");
        frag_before = disk_runs("/frag");
        dense_before = disk_runs("/dense");
        frag_bytes = dumped("/frag");
        dense_bytes = dumped("/dense");
        ASSERT_EQ(frag_before.size(), 1500u);
        ASSERT_EQ(dense_before.size(), 1u);
        ASSERT_EQ(mount4(), 0);
    }
    void check_volume() {
        finish4_released();
        std::string out;
        EXPECT_EQ(s.fsck(&out), 0) << out;
    }
    u32 frag = 0, dense = 0;
    std::vector<ext_run> frag_before, dense_before;
    std::string frag_bytes, dense_bytes;
};

TEST_F(E4ExtentRemove, TruncationLeavesWhatLiesBeforeTheSize) {
    struct row {
        const char* name;
        s64 size;
    };
    const row rows[] = {
        {"to nothing", 0},
        {"inside the first block", 100},
        {"at the end of the first leaf", 166 * 1024},
        {"inside a middle extent", 1001 * 1024 + 5},
        {"into a hole", 1002 * 1024},
        {"before the last extent", 2998 * 1024},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        image();
        inode_record* inode = iget(frag);
        ASSERT_NE(inode, nullptr);
        ASSERT_EQ(truncate(inode, r.size), 0);
        e4_extent_header* root = e4_ext_root_header(e4_i(inode)->block_map);
        if (r.size == 0) {
            // Every node is gone: an empty depth-0 root of capacity 4.
            EXPECT_EQ(root->depth, 0);
            EXPECT_EQ(root->entries, 0);
            EXPECT_EQ(root->max_entries, 4);
            EXPECT_EQ(inode->blocks, 0u);
        }
        EXPECT_TRUE(list_empty(&e4_i(inode)->orphan_link));
        u64 keep = (u64(r.size) + 1023) / 1024;
        EXPECT_EQ(runs_diff(our_runs(inode, 3000), runs_without(frag_before, keep, ~0ull)), "");
        inode_put(inode);
        check_volume();
        EXPECT_EQ(runs_diff(disk_runs("/frag"), runs_without(frag_before, keep, ~0ull)), "");
        std::string want = frag_bytes.substr(0, size_t(r.size));
        // The tail of the last kept block reads as zeroes.
        EXPECT_TRUE(dumped("/frag") == want);
    }
}

TEST_F(E4ExtentRemove, PunchedRangesReadAsZeroesAndFreeTheirBlocks) {
    struct row {
        const char* name;
        const char* file;
        s64 offset, length;
    };
    const row rows[] = {
        // The split happens at the hole's end first: two extents are left.
        {"middle 10 blocks of one extent", "dense", 45 * 1024, 10 * 1024},
        {"unaligned edges inside one extent", "dense", 10 * 1024 + 100, 20 * 1024},
        {"the first block of a leaf-crossing file", "frag", 0, 1024},
        {"across several leaves", "frag", 300 * 1024, 1700 * 1024},
        {"whole leaves from the left", "frag", 0, 400 * 1024},
        {"past the end", "frag", 2900 * 1024 + 10, 1 << 30},
        {"a hole only", "frag", 1 * 1024, 1024},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        image();
        bool is_dense = std::string(r.file) == "dense";
        inode_record* inode = iget(is_dense ? dense : frag);
        ASSERT_NE(inode, nullptr);
        s64 size = inode_size_read(inode);
        ASSERT_EQ(e4_space_preallocate(file_for(inode), e4_falloc_keep_size | e4_falloc_punch, r.offset, r.length), 0);
        EXPECT_EQ(inode_size_read(inode), size);
        s64 end = std::min(r.offset + r.length, size);
        u64 first = (u64(r.offset) + 1023) / 1024, stop = (u64(r.offset + r.length)) / 1024;
        const std::vector<ext_run>& before = is_dense ? dense_before : frag_before;
        std::vector<ext_run> want = first < stop ? runs_without(before, first, stop - 1) : before;
        EXPECT_EQ(runs_diff(our_runs(inode, u64(size + 1023) / 1024), want), "");
        inode_put(inode);
        check_volume();
        EXPECT_EQ(runs_diff(disk_runs(std::string("/") + r.file), want), "");
        std::string bytes = is_dense ? dense_bytes : frag_bytes;
        for (s64 i = r.offset; i < end; ++i)
            bytes[size_t(i)] = 0;
        EXPECT_TRUE(dumped(std::string("/") + r.file) == bytes);
        if (std::string(r.name) == "middle 10 blocks of one extent") {
            EXPECT_EQ(want.size(), 2u);
        }
    }
}

// A removal inside a handle of a few credits, with transactions held to a few more: it runs
// out of credits again and again, restarts its handle and must end where an uninterrupted one
// would; a truncate after it finishes the file.
TEST_F(E4ExtentRemove, RemovalsThatOutgrowATransactionEndWithTheSameTree) {
    frag_file("big", 44000);
    ASSERT_TRUE(s.make(recipe_1k, 65536, true));
    u32 ino = ino_of("/big");
    std::vector<ext_run> before = disk_runs("/big");
    ASSERT_EQ(before.size(), 22000u);
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    u32 saved_max = fs4->journal->max_credits;
    fs4->journal->max_credits = 14;
    u32 tid = e4_env_current_tid(inode);
    journal2_handle* h = e4_handle_start(m->sb, 8);
    ASSERT_FALSE(is_err(h));
    rw_sem_write(&e4_i(inode)->data_sem);
    EXPECT_EQ(e4_ext_range_remove(inode, 3000, 39999), 0);
    rw_sem_release_write(&e4_i(inode)->data_sem);
    EXPECT_EQ(E4_HANDLE_STOP(h), 0);
    // Every restart ended a transaction full of what the walk had done so far.
    EXPECT_GT(e4_env_current_tid(inode), tid + 3);
    fs4->journal->max_credits = saved_max;
    ASSERT_EQ(truncate(inode, 1001 * 1024), 0);
    std::vector<ext_run> want = runs_without(runs_without(before, 3000, 39999), 1001, ~0ull);
    EXPECT_EQ(runs_diff(our_runs(inode, 44000), want), "");
    inode_put(inode);
    finish4_released();
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
    EXPECT_EQ(runs_diff(disk_runs("/big"), want), "");
}

}  // namespace
}  // namespace kern
