// The block map on images mke2fs built from a tree: every looked-up block agrees with
// debugfs's bmap (extent and indirect files, holes, runs, the levels of the indirect tree),
// and a file's pages read through the page cache hold what the tree had.
#include <fstream>

#include "ext4/tests/e4_volume_fixture.h"

namespace kern {
namespace {

struct map_case {
    const char* name;
    const char* features;
    u32 block_size;
};

class E4Map : public e4_vol_test, public ::testing::WithParamInterface<map_case> {
protected:
    // Writes `bytes` of a pattern at each byte offset into a file of the staging tree.
    void sparse_file(const std::string& name, std::vector<std::pair<u64, u32>> pieces) {
        std::string path = s.tree + "/" + name;
        std::ofstream f(path, std::ios::binary);
        for (auto [off, len] : pieces) {
            f.seekp(std::streamoff(off));
            std::string data(len, 0);
            for (u32 i = 0; i < len; ++i)
                data[i] = char('a' + (off + i) % 23);
            f.write(data.data(), len);
        }
    }
    // debugfs's answers for many blocks of one file at once.
    std::vector<u64> bmaps(const std::string& path, const std::vector<u64>& blocks) {
        std::string cmds;
        for (u64 b : blocks)
            cmds += "bmap " + path + " " + std::to_string(b) + "\n";
        write_host_file(s.dir + "/cmds", cmds);
        std::string out = shell_output("debugfs -f " + s.dir + "/cmds " + s.image);
        std::vector<u64> r;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            line = trim(line);
            if (line.empty() || line.rfind("debugfs", 0) == 0)
                continue;
            r.push_back(std::stoull(line));
        }
        return r;
    }
    u64 map_one(inode_record* inode, u64 block, u32* run = nullptr, u32 want = 1) {
        e4_map_request mr{0, u32(block), want, 0};
        int n = e4_blocks_map(nullptr, inode, &mr, 0);
        EXPECT_GE(n, 0) << block;
        if (run)
            *run = n > 0 ? u32(n) : 0;
        return n > 0 && (mr.flags & e4_map_mapped) ? mr.physical : 0;
    }
};

TEST_P(E4Map, LookupsAgreeWithTheChecker) {
    const map_case& c = GetParam();
    ASSERT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
    u32 bs = c.block_size;
    u64 p = bs / 4;
    // Pieces in the direct slots, the single, double and triple indirect ranges, with holes.
    u64 triple = (12 + p + p * p) * bs;
    sparse_file("sparse", {{0, 3000}, {13 * u64(bs), 100}, {(12 + p + 5) * u64(bs), 5000},
                           {triple + 7 * u64(bs), 2 * bs + 1}});
    sparse_file("dense", {{0, 300 * bs + 17}});
    // Every other block: more extents than the root holds, so the tree grows a level.
    std::vector<std::pair<u64, u32>> every_other;
    for (u32 i = 0; i < 40; ++i)
        every_other.push_back({2 * u64(i) * bs, 10});
    sparse_file("frag", every_other);
    std::string opts = std::string("-t ext4 -O ^has_journal") + c.features + " -b " + std::to_string(bs) + " -I 256";
    ASSERT_TRUE(s.make(opts, 196608 * 1024 / bs, true));
    ASSERT_EQ(s.fsck(), 0);
    ASSERT_EQ(mount4(sb_read_only), 0);
    for (const char* file : {"sparse", "dense", "frag"}) {
        inode_record* inode = iget(ino_of(std::string("/") + file));
        ASSERT_NE(inode, nullptr);
        u64 blocks = (u64(inode_size_read(inode)) + bs - 1) / bs;
        std::vector<u64> probe;
        for (u64 b = 0; b < blocks; b += (blocks > 400 ? 1 + blocks / 400 : 1))
            probe.push_back(b);
        for (u64 b : {u64(11), u64(12), 12 + p - 1, 12 + p, 12 + p + 5, 12 + p + p * p + 7, 12 + p + p * p + 9})
            if (b < blocks)
                probe.push_back(b);
        probe.push_back(blocks - 1);
        std::vector<u64> want = bmaps(std::string("/") + file, probe);
        ASSERT_EQ(want.size(), probe.size()) << file;
        for (size_t i = 0; i < probe.size(); ++i)
            EXPECT_EQ(map_one(inode, probe[i]), want[i]) << c.name << " " << file << " block " << probe[i];
        // A run never crosses what debugfs shows as contiguous.
        u32 run = 0;
        u64 first = map_one(inode, 0, &run, 64);
        std::vector<u64> seq;
        for (u32 i = 0; i < run; ++i)
            seq.push_back(i);
        std::vector<u64> got = bmaps(std::string("/") + file, seq);
        for (u32 i = 0; i < run; ++i)
            EXPECT_EQ(got[i], first + i) << file << " run block " << i;
        inode_put(inode);
    }
    finish4();
    EXPECT_EQ(s.fsck(), 0);
}

TEST_P(E4Map, PagesReadThroughTheCacheHoldTheTreeFiles) {
    const map_case& c = GetParam();
    ASSERT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
    u32 bs = c.block_size;
    sparse_file("f", {{0, 9000}, {40 * u64(bs), 2 * bs}, {70 * u64(bs) + 3, 5}});
    std::string opts = std::string("-t ext4 -O ^has_journal") + c.features + " -b " + std::to_string(bs);
    ASSERT_TRUE(s.make(opts, 8192, true));
    ASSERT_EQ(mount4(sb_read_only), 0);
    inode_record* inode = iget(ino_of("/f"));
    ASSERT_NE(inode, nullptr);
    std::string expect = shell_output("cat " + s.tree + "/f");
    EXPECT_TRUE(read(inode) == expect) << c.name;
    inode_put(inode);
}

INSTANTIATE_TEST_SUITE_P(Layouts, E4Map,
                         ::testing::Values(map_case{"extents_4k", "", 4096}, map_case{"extents_1k", "", 1024},
                                           map_case{"indirect_4k", " -O ^extent,^64bit", 4096},
                                           map_case{"indirect_1k", " -O ^extent,^64bit", 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kern

namespace kern {
namespace {

class E4ExtentNodes : public e4_vol_test {};

// Nodes that came into the cache without the tree's check (through the device file, or
// readahead) are checked when a lookup first uses them.
TEST_F(E4ExtentNodes, NodesCachedUncheckedAreCheckedOnFirstUse) {
    ASSERT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
    {
        // Every other block of 200: leaves under a root index.
        std::ofstream f(s.tree + "/frag", std::ios::binary);
        for (u32 i = 0; i < 200; ++i) {
            f.seekp(std::streamoff(2 * u64(i) * 1024));
            f.write("xyz", 3);
        }
    }
    ASSERT_TRUE(s.make("-t ext4 -O ^has_journal -b 1024", 8192, true));
    u32 ino = ino_of("/frag");
    ASSERT_EQ(mount4(sb_read_only), 0);
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    e4_extent_header* root = e4_ext_root_header(e4_i(inode)->block_map);
    ASSERT_EQ(root->depth, 1);
    ASSERT_GE(root->entries, 2);
    e4_extent_index* ix = e4_ext_first_index(root);
    u64 leaf0 = e4_ext_child(&ix[0]), leaf1 = e4_ext_child(&ix[1]);
    u32 key1 = ix[1].first_block;
    // As a read of the device file would leave them: up to date, never checked.
    block_buffer* b0 = buffer_read_block(dev, leaf0, 1024);
    block_buffer* b1 = buffer_read_block(dev, leaf1, 1024);
    ASSERT_TRUE(b0 && b1);
    static_cast<e4_extent_header*>(buffer_address(b0))->magic = 0x1234;
    // The second leaf's first extent now starts below the key that leads to it.
    e4_ext_first_leaf(static_cast<e4_extent_header*>(buffer_address(b1)))->first_block = key1 - 1;
    e4_map_request mr{0, 0, 1, 0};
    EXPECT_EQ(e4_blocks_map(nullptr, inode, &mr, 0), -eio);
    mr = {0, key1 + 2, 1, 0};
    EXPECT_EQ(e4_blocks_map(nullptr, inode, &mr, 0), -eio);
    buffer_release(b0);
    buffer_release(b1);
    inode_put(inode);
}

}  // namespace
}  // namespace kern
