// Migration of block-mapped files to extent trees on a volume made without extents and given
// the feature afterwards: the files keep their bytes (debugfs dump) and their blocks, the
// checker accepts the volume, and refused migrations change nothing.
#include <unistd.h>

#include "ext4/extents/tests/e4_extent_fixture.h"

namespace kern {
namespace {

// Each test stages its files, builds the image, reads what it needs from debugfs while nothing is
// mounted, and then mounts and migrates. Staging has to come before make_and_extend, because
// mke2fs copies the tree into the image.
class E4Migrate : public e4_extent_test {
protected:
    static constexpr const char* recipe = "-t ext4 -O ^extent,^64bit,^metadata_csum -b 1024";
    // tune2fs just turns the feature on; inodes already on the volume keep their indirect maps,
    // which leaves the migration something to convert.
    void make_and_extend(const std::string& options, u64 blocks) {
        ASSERT_TRUE(s.make(options, blocks, true));
        ASSERT_EQ(std::system(("tune2fs -O extent " + s.image + " >/dev/null 2>&1").c_str()), 0);
    }
    // The swap hook is called with nothing but the inode, so the result of hole_write has to come
    // back through a static member.
    static int hook_result;
    // Writes one block into a hole of the file being migrated.
    static void hole_write(inode_record* inode) {
        journal2_handle* h = e4_handle_start(inode->sb, 20);
        e4_map_request mr{0, 5, 1, 0};
        hook_result = e4_blocks_map(h, inode, &mr, e4_get_create);
        E4_HANDLE_STOP(h);
    }
};
int E4Migrate::hook_result = 0;

TEST_F(E4Migrate, MigratedFilesKeepTheirBytesAndBlocks) {
    u64 p = 256;
    // Pieces in the direct slots and each indirect level, with holes between them.
    tree_file("sparse", {{0, 3000}, {13 * 1024, 100}, {(12 + p + 5) * 1024, 5000},
                         {(12 + p + p * p + 7) * 1024, 2 * 1024 + 1}});
    // At 1 KB blocks this is 40000 blocks, more than the 32768 one extent can hold, so the tree
    // needs at least two extents even if the data is contiguous.
    tree_file("dense", {{0, 40000 * 1024}});
    tree_file("small", {{0, 10}});
    tree_file("empty", {});
    // A 100-byte target does not fit the 60 bytes of the inode's block map and takes a data block;
    // "short" fits and takes none.
    ASSERT_EQ(::symlink(std::string(100, 'x').c_str(), (s.tree + "/slow").c_str()), 0);
    ASSERT_EQ(::symlink("short", (s.tree + "/fast").c_str()), 0);
    make_and_extend(recipe, 131072);
    const char* names[] = {"sparse", "dense", "small", "empty", "slow", "fast"};
    std::map<std::string, std::string> bytes;
    std::map<std::string, u32> inos;
    for (const char* n : names) {
        inos[n] = ino_of(std::string("/") + n);
        if (std::string(n) != "slow" && std::string(n) != "fast")
            bytes[n] = dumped(std::string("/") + n);
    }
    ASSERT_EQ(mount4(), 0);
    std::map<std::string, std::vector<ext_run>> before;
    for (const char* n : names) {
        SCOPED_TRACE(n);
        inode_record* inode = iget(inos[n]);
        ASSERT_NE(inode, nullptr);
        u64 blocks = (u64(inode_size_read(inode)) + 1023) / 1024;
        // The map words of a fast symlink hold its target text, not block numbers, so no runs are
        // read from it; migrating it succeeds but leaves the extent flag clear.
        bool fast = std::string(n) == "fast";
        if (!fast)
            before[n] = our_runs(inode, blocks);
        EXPECT_EQ(e4_migrate_to_extents(inode), 0);
        EXPECT_EQ((e4_i(inode)->flags & ext_iflag_extents) != 0, !fast);
        if (!fast) {
            EXPECT_EQ(runs_diff(our_runs(inode, blocks), before[n]), "");
            // A file that is already extent-mapped is refused.
            EXPECT_EQ(e4_migrate_to_extents(inode), -einval);
        }
        inode_put(inode);
    }
    finish4_released();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    for (auto& [n, b] : bytes)
        EXPECT_TRUE(dumped("/" + n) == b) << n;
    for (auto& [n, runs] : before)
        EXPECT_EQ(runs_diff(disk_runs("/" + n), runs), "") << n;
    // No extent is longer than an initialised extent may be.
    for (const ext_run& r : disk_runs("/dense"))
        EXPECT_LE(r.length, 40000u);
    // The 40000 above is just the length of the whole file; the 32768 limit is checked on
    // debugfs's own listing, where -l keeps to leaf entries.
    std::string ex = shell_output("debugfs -R 'ex -l /dense' " + s.image);
    // The length is the last number of an entry's line; the slash test below skips the heading.
    std::regex len(R"(\s(\d+)\s*$)");
    for (std::istringstream in(ex); std::getline(in, out);) {
        std::smatch mt;
        if (out.find('/') != std::string::npos && std::regex_search(out, mt, len)) {
            EXPECT_LE(std::stoull(mt[1]), 32768u) << out;
        }
    }
    EXPECT_EQ(shell_output("debugfs -R 'stat /slow' " + s.image).find("Flags: 0x80000") != std::string::npos, true);
}

TEST_F(E4Migrate, AWriteIntoAHoleMeanwhileLeavesTheFileBlockMapped) {
    // The pieces fill blocks 0, 1 and 20, so block 5, which hole_write maps, is a hole.
    tree_file("f", {{0, 2048}, {20 * 1024, 1024}});
    make_and_extend(recipe, 8192);
    u32 ino = ino_of("/f");
    std::string bytes = dumped("/f");
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    // Block 5 sits in a direct slot, so mapping it costs one cluster and no indirect block.
    u64 free_before = e4_free_clusters_total(fs4);
    e4_migrate_swap_hook = hole_write;
    EXPECT_EQ(e4_migrate_to_extents(inode), -eagain);
    // The hook is a global pointer: left set, it would run in later migrations too.
    e4_migrate_swap_hook = nullptr;
    EXPECT_EQ(hook_result, 1);
    EXPECT_FALSE(e4_i(inode)->flags & ext_iflag_extents);
    // Only the written block was taken: the temporary tree went again.
    EXPECT_EQ(e4_free_clusters_total(fs4), free_before - 1);
    e4_map_request mr{0, 5, 1, 0};
    EXPECT_EQ(e4_blocks_map(nullptr, inode, &mr, 0), 1);
    inode_put(inode);
    finish4_released();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    EXPECT_EQ(s.debugfs("stat /f").find("Flags: 0x80000"), std::string::npos);
    EXPECT_NE(bmap("/f", 5), 0u);
    // hole_write maps block 5 without storing data in it, so the comparison stops after the first
    // two blocks, 2048 bytes.
    EXPECT_TRUE(dumped("/f").substr(0, 2048) == bytes.substr(0, 2048));
}

TEST_F(E4Migrate, APointerOutsideTheDataSpaceFailsBeforeAnythingChanges) {
    tree_file("f", {{0, 20 * 1024}});
    make_and_extend(recipe, 8192);
    u32 ino = ino_of("/f");
    // The single-indirect block's fifth slot names a block of the first group's descriptors.
    std::smatch mt;
    std::string st = s.debugfs("stat /f");
    ASSERT_TRUE(std::regex_search(st, mt, std::regex(R"(\(IND\):(\d+))"))) << st;
    // The file has 20 blocks: 12 direct ones, then slots 0 to 7 of this indirect block.
    u64 ind = std::stoull(mt[1]);
    {
        int fd = ::open(s.image.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        // With 1 KB blocks the superblock is block 1 and the descriptors start at block 2.
        u32 bad = 2;
        // Byte offset 5 * 4 is slot index 5 counted from 0, logical block 12 + 5 = 17, which is
        // inside the file and so must be visited by the migration.
        ASSERT_EQ(pwrite(fd, &bad, 4, off_t(ind * 1024 + 5 * 4)), 4);
        ::close(fd);
    }
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    // These counts and the map copy are taken after the inode is loaded and before the migration,
    // so a leaked block, a leftover inode or a half-changed map would show as a difference.
    u64 free_before = e4_free_clusters_total(fs4);
    u32 free_inodes = u32(e4_free_inodes_total(fs4));
    u32 map[ext_block_map_words];
    memcpy(map, e4_i(inode)->block_map, sizeof map);
    EXPECT_EQ(e4_migrate_to_extents(inode), -eio);
    EXPECT_FALSE(e4_i(inode)->flags & ext_iflag_extents);
    EXPECT_EQ(memcmp(map, e4_i(inode)->block_map, sizeof map), 0);
    EXPECT_EQ(e4_free_clusters_total(fs4), free_before);
    EXPECT_EQ(u32(e4_free_inodes_total(fs4)), free_inodes);
    inode_put(inode);
}

}  // namespace
}  // namespace kern
