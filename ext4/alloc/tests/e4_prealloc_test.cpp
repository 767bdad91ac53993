// Preallocation, conversion after I/O and the extent-map report on writable images: what the
// calls leave is read back through debugfs's leaf extents and stat, and e2fsck -fn accepts it.
#include "ext4/extents/tests/e4_extent_fixture.h"

namespace kern {
namespace {

// Fixture for tests that write an image, change it through the mounted volume and then judge it
// from outside. A test describes /f first, calls setup, and puts its inode back before
// check_volume, since that ends the mount that debugfs and e2fsck must not compete with.
class E4Prealloc : public e4_extent_test {
protected:
    // Failures here don't stop the test, so callers assert the returned inode is not null. The
    // inode number stays in `ino`, which lets a test fetch the file again after a remount.
    inode_record* setup(const std::string& recipe, u64 blocks) {
        EXPECT_TRUE(s.make(recipe, blocks, true));
        ino = ino_of("/f");
        EXPECT_EQ(mount4(), 0);
        return iget(ino);
    }
    long prealloc(inode_record* inode, int mode, s64 offset, s64 length) {
        return e4_space_preallocate(file_for(inode), mode, offset, length);
    }
    void check_volume() {
        finish4_released();
        std::string out;
        EXPECT_EQ(s.fsck(&out), 0) << out;
    }
    std::string recipe_4k = "-t ext4 -O ^metadata_csum -b 4096";
    u32 ino = 0;
};

TEST_F(E4Prealloc, UnwrittenExtentsCoverTheRangeAndReadAsZeroes) {
    tree_file("f", {});
    inode_record* inode = setup(recipe_4k, 8192);
    ASSERT_NE(inode, nullptr);
    // 4096 bytes at offset 3072 touch blocks 0 and 1.
    ASSERT_EQ(prealloc(inode, 0, 3072, 4096), 0);
    // Without keep-size the size becomes the exact end of the request, 7168, although the two
    // blocks reach to 8192.
    EXPECT_EQ(inode_size_read(inode), 3072 + 4096);
    std::vector<ext_run> ours = our_runs(inode, 4);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].logical, 0u);
    EXPECT_EQ(ours[0].length, 2u);
    EXPECT_TRUE(ours[0].unwritten);
    EXPECT_TRUE(read(inode) == std::string(3072 + 4096, '\0'));
    // The same range again allocates nothing more.
    u64 blocks = inode->blocks;
    ASSERT_EQ(prealloc(inode, 0, 0, 8192), 0);
    EXPECT_EQ(inode->blocks, blocks);
    // A written block converted after its I/O reads as initialised, the rest stays unwritten.
    ASSERT_EQ(e4_unwritten_convert(inode, 4096, 4096), 0);
    // Bytes 4096-8191 are block 1, so one block is looked up there and one must come back mapped.
    e4_map_request mr{0, 1, 1, 0};
    ASSERT_EQ(e4_blocks_map(nullptr, inode, &mr, 0), 1);
    EXPECT_TRUE(mr.flags & e4_map_mapped);
    // Taken while the inode is still held; the comparison with the disk has to wait until the
    // volume is released.
    ours = our_runs(inode, 4);
    inode_put(inode);
    check_volume();
    EXPECT_EQ(runs_diff(disk_runs("/f"), ours), "");
}

TEST_F(E4Prealloc, KeepSizePastTheEndFlagsTheInodeAndTruncateFreesTheBlocks) {
    tree_file("f", {{0, 10000}});
    inode_record* inode = setup(recipe_4k, 8192);
    ASSERT_NE(inode, nullptr);
    // Byte 40960 is block 10, and 8192 bytes make two blocks. The 10000 written bytes fill blocks
    // 0-2, so a hole at 3-9 keeps the two extents apart.
    ASSERT_EQ(prealloc(inode, e4_falloc_keep_size, 40960, 8192), 0);
    EXPECT_EQ(inode_size_read(inode), 10000);
    EXPECT_TRUE(e4_i(inode)->flags & e4_iflag_eof_blocks);
    std::vector<ext_run> ours = our_runs(inode, 16);
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_EQ(ours[1].logical, 10u);
    EXPECT_EQ(ours[1].length, 2u);
    EXPECT_TRUE(ours[1].unwritten);
    inode_put(inode);
    finish4_released();
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
    // Read from the image instead of the live inode, so the flags must have been written back.
    EXPECT_NE(s.debugfs("stat /f").find("Flags: 0x480000"), std::string::npos);
    // A truncate to the same size frees what lies past it.
    ASSERT_EQ(mount4(), 0);
    inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    // The size doesn't change, yet blocks 10 and 11 must go and the flag with them; blocks 0-2
    // stay as the single extent.
    ASSERT_EQ(truncate(inode, 10000), 0);
    EXPECT_FALSE(e4_i(inode)->flags & e4_iflag_eof_blocks);
    EXPECT_EQ(our_runs(inode, 16).size(), 1u);
    inode_put(inode);
    check_volume();
    EXPECT_EQ(disk_runs("/f").size(), 1u);
}

TEST_F(E4Prealloc, LargeRangesBecomeSeveralUnwrittenExtents) {
    tree_file("f", {});
    inode_record* inode = setup(recipe_1k, 65536);
    ASSERT_NE(inode, nullptr);
    // More than one unwritten extent can hold: its length stops at 32767 blocks, so 40000 needs at
    // least two, for example 32767 + 7233.
    const u64 blocks = 40000;
    ASSERT_EQ(prealloc(inode, 0, 0, s64(blocks) * 1024), 0);
    EXPECT_EQ(inode_size_read(inode), s64(blocks) * 1024);
    inode_put(inode);
    check_volume();
    std::string out = shell_output("debugfs -R 'ex -l /f' " + s.image);
    // Captures the logical start, logical end, length and the Uninit mark. Heading lines don't
    // match and are skipped.
    std::regex leaf(R"(^\s*\d+/\s*\d+\s+\d+/\s*\d+\s+(\d+)\s+-\s+(\d+)\s+\d+(?:\s+-\s+\d+)?\s+(\d+)\s*(Uninit)?)");
    std::istringstream in(out);
    std::string line;
    u64 next = 0, extents = 0;
    while (std::getline(in, line)) {
        std::smatch mt;
        if (!std::regex_search(line, mt, leaf))
            continue;
        ++extents;
        // Starting exactly where the previous extent ended rules out holes and overlaps, so the
        // final `next` equals the blocks covered.
        EXPECT_EQ(std::stoull(mt[1]), next) << line;
        EXPECT_LE(std::stoull(mt[3]), 32767u) << line;
        EXPECT_TRUE(mt[4].matched) << line;
        next += std::stoull(mt[3]);
    }
    EXPECT_EQ(next, blocks);
    EXPECT_GE(extents, 2u);
}

TEST_F(E4Prealloc, BadRequestsAreRefusedBeforeAnyBlockIsTaken) {
    {
        // A block-mapped file on a volume given the feature afterwards.
        tree_file("f", {{0, 5000}});
        // The file is laid down without extents and the feature is switched on later, so the
        // refusals below must come from the inode's own mapping, not from the volume's features.
        ASSERT_TRUE(s.make(recipe_4k + " -O ^extent,^64bit", 8192, true));
        ASSERT_EQ(std::system(("tune2fs -O extent " + s.image + " >/dev/null 2>&1").c_str()), 0);
        ASSERT_EQ(mount4(), 0);
        inode_record* inode = iget(ino_of("/f"));
        ASSERT_NE(inode, nullptr);
        EXPECT_EQ(prealloc(inode, 0, 0, 4096), -eopnotsupp);
        EXPECT_EQ(prealloc(inode, e4_falloc_keep_size | e4_falloc_punch, 0, 4096), -eopnotsupp);
        inode_put(inode);
        finish4_released();
    }
    ext_scratch fresh;
    // The rows below need an extent-mapped file, so a new image takes over; the first one lives on
    // in `fresh` until the test ends.
    std::swap(s, fresh);
    tree_file("f", {{0, 5000}});
    inode_record* inode = setup(recipe_4k, 8192);
    ASSERT_NE(inode, nullptr);
    u64 blocks = inode->blocks;
    struct row {
        const char* name;
        int mode;
        s64 offset, length;
        long want;
    } const rows[] = {
        {"neither keep-size nor punch", 4, 0, 4096, -eopnotsupp},
        {"an unknown bit", 0x10, 0, 4096, -eopnotsupp},
        {"negative offset", 0, -4096, 4096, -einval},
        {"zero length", 0, 0, 0, -einval},
        {"negative length", e4_falloc_keep_size, 0, -1, -einval},
        {"past the largest size", 0, inode->sb->max_file_size, 4096, -efbig},
        {"offset plus length wrapping", e4_falloc_keep_size | e4_falloc_punch, 0x7FFFFFFFFFFFF000ll, 0x2000, -efbig},
    };
    // In the last row 0x7FFFFFFFFFFFF000 + 0x2000 exceeds the largest signed 64-bit value, so a
    // plain signed sum can't be used to compare it with the limit.
    for (const row& r : rows)
        EXPECT_EQ(prealloc(inode, r.mode, r.offset, r.length), r.want) << r.name;
    EXPECT_EQ(inode->blocks, blocks);
    EXPECT_EQ(inode_size_read(inode), 5000);
    inode_put(inode);
    check_volume();
}

// The report against debugfs's leaf extents, record by record.
TEST_F(E4Prealloc, ExtentReportMatchesTheCheckersExtents) {
    frag_file("f", 1200);
    inode_record* inode = setup(recipe_1k, 16384);
    ASSERT_NE(inode, nullptr);
    // An unwritten tail past the written blocks.
    ASSERT_EQ(prealloc(inode, 0, 1300 * 1024, 20 * 1024), 0);
    u64 size = u64(inode_size_read(inode));
    inode_put(inode);
    umount4();
    std::vector<ext_run> want;
    {
        std::string out = shell_output("debugfs -R 'ex -l /f' " + s.image);
        // Unlike the pattern in the large-range test, this one also captures the physical start,
        // so length is group 4 and Uninit group 5.
        std::regex leaf(R"(^\s*\d+/\s*\d+\s+\d+/\s*\d+\s+(\d+)\s+-\s+(\d+)\s+(\d+)(?:\s+-\s+\d+)?\s+(\d+)\s*(Uninit)?)");
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            std::smatch mt;
            if (std::regex_search(line, mt, leaf))
                want.push_back({std::stoull(mt[1]), std::stoull(mt[3]), std::stoull(mt[4]), mt[5].matched});
        }
    }
    // 600 written extents, extent i starting at block 2i, plus the unwritten tail.
    ASSERT_EQ(want.size(), 601u);
    // Read-only, so the image keeps matching the extents just read from it.
    ASSERT_EQ(mount4(sb_read_only), 0);
    inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    u32 saved_limit = current_thread()->user_address_limit;
    current_thread()->user_address_limit = 0xfffffffe;  // the record array counts as user memory
    struct span {
        const char* name;
        u64 start, length;
        size_t first, count;  // the records of `want` expected
    } const spans[] = {
        {"whole file", 0, size, 0, want.size()},
        {"from inside the tenth extent", 18 * 1024 + 5, 5 * 1024, 9, 3},
        {"a wrapping length is cut at the last block", 1100 * 1024, ~0ull, 550, 51},
    };
    // The second span covers bytes 18437-23556, which lie in blocks 18-23 and touch the extents
    // starting at 18, 20 and 22: indexes 9 to 11. The third starts at block 1100, index 550,
    // leaving 50 written extents and the tail.
    for (const span& sp : spans) {
        SCOPED_TRACE(sp.name);
        // Room for more than the 601 extents, so the array's capacity never cuts a report short.
        std::vector<extent_record> recs(700);
        extent_map_state st{0, 0, u32(recs.size()), recs.data()};
        ASSERT_EQ(inode->ops->extent_map(inode, &st, sp.start, sp.length), 0);
        ASSERT_EQ(st.mapped, sp.count);
        for (size_t i = 0; i < sp.count; ++i) {
            const ext_run& w = want[sp.first + i];
            const extent_record& r = recs[i];
            // Records are in bytes and debugfs counts 1 KiB blocks. An extent is reported whole:
            // the second span starts 5 bytes into block 18, but its first record still begins at
            // 18 * 1024.
            EXPECT_EQ(r.logical, w.logical * 1024) << i;
            EXPECT_EQ(r.physical, w.physical * 1024) << i;
            EXPECT_EQ(r.length, w.length * 1024) << i;
            EXPECT_EQ((r.flags & 0x800) != 0, w.unwritten) << i;
            // The mark belongs to the file's final extent, not to the last record returned, so the
            // second span must show none.
            EXPECT_EQ((r.flags & extent_last) != 0, sp.first + i == want.size() - 1) << i;
        }
    }
    // Flags the report does not know are named back with -53.
    extent_map_state st{0x4, 0, 0, nullptr};
    EXPECT_EQ(inode->ops->extent_map(inode, &st, 0, size), -53);
    current_thread()->user_address_limit = saved_limit;
    inode_put(inode);
}

}  // namespace
}  // namespace kern
