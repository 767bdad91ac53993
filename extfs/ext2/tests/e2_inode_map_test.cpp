// Inodes found in their table blocks and block maps followed to the device, against
// debugfs's stat and bmap on mke2fs -d images.
// std::regex trips gcc's uninitialised-use analysis inside its own headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "extfs/ext2/e2_inode_raw.h"
#include "extfs/ext2/tests/e2_fixture.h"

namespace kern {
namespace {

using e2_inode_map = e2_test;

// Every byte cycles through 0 to 252, so no block of big is all zeros and a copy cannot turn part
// of it into a hole. Sparse is cut back to 80M before "tail" is appended, which gives the same
// 83886084 bytes when a second pass reuses the tree.
void stage(ext_scratch& s) {
    ASSERT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
    std::string big(1200 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char(i % 253);
    write_host_file(s.tree + "/big", big);
    ASSERT_EQ(std::system(("truncate -s 80M " + s.tree + "/sparse && printf tail >> " + s.tree + "/sparse && " +
                           "printf head | dd of=" + s.tree + "/sparse conv=notrunc status=none bs=1 seek=70000")
                              .c_str()),
              0);
}

// debugfs's physical block for each logical block (0 for a hole).
std::vector<u64> debugfs_bmap(const ext_scratch& s, const std::string& path, const std::vector<u32>& blocks) {
    // One debugfs run takes the commands from a file, in the order of the probes. Lines that don't
    // start with a digit, such as echoed commands, are dropped, so the caller must check that it
    // got one answer per probe.
    std::string cmds;
    for (u32 b : blocks)
        cmds += "bmap " + path + " " + std::to_string(b) + "\n";
    write_host_file(s.dir + "/cmds", cmds);
    std::istringstream out(shell_output("debugfs -f " + s.dir + "/cmds " + s.image));
    std::vector<u64> v;
    std::string line;
    while (std::getline(out, line))
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
            v.push_back(std::stoull(line));
    return v;
}

TEST_F(e2_inode_map, map_walks_agree_with_debugfs_bmap) {
    for (const char* opts : {"-t ext2 -b 1024", "-t ext2 -b 4096"}) {
        SCOPED_TRACE(opts);
        // load() opens a device only when none is held, so the last round's must go before the
        // image is rebuilt.
        close_device();
        stage(s);
        ASSERT_TRUE(s.make(opts, 32768, true));
        ASSERT_EQ(load(), 0);
        for (const char* path : {"/big", "/sparse"}) {
            SCOPED_TRACE(path);
            std::smatch m;
            std::string st = s.debugfs(std::string("stat ") + path);
            // `[\s\S]*?` is there to cross line breaks, which a dot would not match.
            ASSERT_TRUE(std::regex_search(st, m, std::regex(R"(Inode: (\d+)[\s\S]*?Size: (\d+))")));
            u32 ino = u32(std::stoul(m[1]));
            u64 size = std::stoull(m[2]);
            block_buffer* b = nullptr;
            e4_disk_inode* in = e2_inode_raw_get(fs, ino, &b);
            ASSERT_FALSE(is_err(in));
            EXPECT_EQ(lo_hi_64(in->size_lo, in->size_high), size);
            // Rounded up, so the four bytes of "tail" count as a block: 83886084 bytes make 20481
            // blocks of 4096.
            u32 nblocks = u32((size + fs->block_size - 1) / fs->block_size);
            std::vector<u32> probe;
            // Big is probed block by block. Sparse is sampled at every 97th block, which steps
            // over both of its written places, so they are added by hand below: the last block,
            // and byte 70000 in logical block 68 (1024-byte blocks) or 17 (4096).
            for (u32 lb = 0; lb < nblocks; lb += (nblocks > 4000 ? 97 : 1))
                probe.push_back(lb);
            probe.push_back(nblocks - 1);
            probe.push_back(70000 / fs->block_size);
            std::vector<u64> want = debugfs_bmap(s, path, probe);
            ASSERT_EQ(want.size(), probe.size());
            for (size_t i = 0; i < probe.size(); ++i) {
                u32 first = 0;
                // A count of 0 means a hole, which is compared with the 0 debugfs prints for one.
                int n = e2_map_lookup(fs, in->block, probe[i], 1, &first);
                ASSERT_GE(n, 0);
                EXPECT_EQ(n ? u64(first) : 0, want[i]) << "logical " << probe[i];
            }
            // Runs: from block 0 of the big file, as far as the disk keeps it contiguous.
            u32 first = 0;
            int n = e2_map_lookup(fs, in->block, 0, 64, &first);
            if (std::string(path) == "/big") {
                EXPECT_EQ(n, 12);  // the direct slots end the run
                // Block 11 must lie 11 past the first, which shows that the run of 12 is
                // contiguous on disk too.
                std::vector<u64> w = debugfs_bmap(s, path, {0, 11});
                EXPECT_EQ(u64(first) + 11, w[1]);
            }
            // Held until here because the lookups above still read the map words of the inode
            // obtained with it.
            buffer_release(b);
        }
    }
}

TEST_F(e2_inode_map, numbers_that_name_no_inode_and_pointers_off_the_volume) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 8192));
    ASSERT_EQ(load(), 0);
    block_buffer* b = nullptr;
    EXPECT_EQ(ptr_err(e2_inode_raw_get(fs, 0, &b)), -einval);
    EXPECT_EQ(ptr_err(e2_inode_raw_get(fs, 5, &b)), -einval);  // reserved, not the root
    EXPECT_EQ(ptr_err(e2_inode_raw_get(fs, fs->disk->inodes_count + 1, &b)), -einval);
    EXPECT_TRUE(logged("bad inode number"));
    e4_disk_inode* root = e2_inode_raw_get(fs, ext_root_inode, &b);
    ASSERT_FALSE(is_err(root));
    EXPECT_EQ(root->mode & ext_mode_type_mask, ext_mode_dir);
    buffer_release(b);
    u32 map[ext_block_map_words] = {};
    // Logical block 20 lies past the 12 direct slots, so the walk has to go through this pointer.
    map[ext_single_indirect] = 900000;  // past the blocks count
    u32 first;
    EXPECT_EQ(e2_map_lookup(fs, map, 20, 1, &first), -eio);
    EXPECT_TRUE(logged("outside the data zone")) << e2_log_text;
    map[ext_single_indirect] = 0;
    // A zero pointer is a hole, reported as a run of 0 and not as an error.
    EXPECT_EQ(e2_map_lookup(fs, map, 20, 1, &first), 0);
}

}  // namespace
}  // namespace kern
