// Indirect files on ^extent volumes: allocation at every level of the tree and truncation to
// sizes at each level's edges, checked against debugfs's block map and e2fsck -fn.
#include <fstream>

#include "ext4/inode/e4_indirect.h"
#include "ext4/tests/e4_volume_fixture.h"

namespace kern {
namespace {

class E4Indirect : public e4_vol_test {
protected:
    static constexpr const char* recipe = "-t ext4 -O ^has_journal,^extent,^64bit,^metadata_csum -b 1024 -I 256";
    u32 p = 256;  // slots per 1 KB block
    // The first blocks of each level with 1 KB blocks.
    u64 single() const { return 12; }
    u64 dbl() const { return 12 + p; }
    u64 triple() const { return 12 + p + u64(p) * p; }

    int map_create(inode_record* inode, u64 block, u32 want, e4_map_request* out) {
        journal2_handle* h = e4_handle_start(m->sb, 40);
        EXPECT_FALSE(is_err(h));
        *out = {0, u32(block), want, 0};
        int n = e4_blocks_map(h, inode, out, e4_get_create);
        EXPECT_EQ(E4_HANDLE_STOP(h), 0);
        return n;
    }
    void size_set(inode_record* inode, s64 size) {
        inode_size_write(inode, size);
        e4_i(inode)->disk_size = size;
        journal2_handle* h = e4_handle_start(m->sb, 2);
        EXPECT_EQ(e4_inode_mark_dirty(h, inode), 0);
        E4_HANDLE_STOP(h);
    }
    u64 bmap_host(const std::string& path, u64 block) {
        std::string out = trim(s.debugfs("bmap " + path + " " + std::to_string(block)));
        return out.empty() ? ~0ull : std::stoull(out);
    }
};

TEST_F(E4Indirect, AllocationAtEveryLevelMatchesTheChecker) {
    ASSERT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
    write_host_file(s.tree + "/f", "x");
    ASSERT_TRUE(s.make(recipe, 32768, true));
    u32 ino = ino_of("/f");
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    struct {
        u64 block;
        u32 want;
    } const asks[] = {{1, 3}, {11, 4}, {single(), 1}, {single() + 7, 2}, {dbl() + 300, 5}, {triple() + 70000, 1}};
    std::vector<std::pair<u64, u64>> placed;
    for (auto a : asks) {
        e4_map_request mr{};
        int n = map_create(inode, a.block, a.want, &mr);
        ASSERT_GT(n, 0) << a.block;
        EXPECT_TRUE(mr.flags & e4_map_new) << a.block;
        EXPECT_TRUE(mr.flags & e4_map_mapped) << a.block;
        // A run never crosses the end of the block of pointers (or the direct slots).
        u32 offsets[4], boundary = 0;
        e4_ind_block_path_compute(inode, u32(a.block), offsets, &boundary);
        EXPECT_LE(u32(n), boundary + 1) << a.block;
        for (int i = 0; i < n; ++i)
            placed.push_back({a.block + i, mr.physical + i});
        // Asked again without create: the same blocks.
        e4_map_request again{0, u32(a.block), a.want, 0};
        EXPECT_EQ(e4_blocks_map(nullptr, inode, &again, 0), n);
        EXPECT_EQ(again.physical, mr.physical);
    }
    // The new single-indirect block holds the first data block at slot 0 and zeros elsewhere
    // but for slots 7 and 8.
    u32 ind = e4_i(inode)->block_map[ext_single_indirect];
    ASSERT_NE(ind, 0u);
    size_set(inode, s64(triple() + 70001) * 1024);
    inode_put(inode);
    finish4();
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
    for (auto [logical, physical] : placed)
        EXPECT_EQ(bmap_host("/f", logical), physical) << logical;
    std::vector<u8> words = file_range(s.image, u64(ind) * 1024, 1024);
    const u32* w = reinterpret_cast<const u32*>(words.data());
    for (u32 i = 0; i < p; ++i) {
        bool used = i == 0 || i == 7 || i == 8;
        EXPECT_EQ(w[i] != 0, used) << "slot " << i;
    }
}

TEST_F(E4Indirect, TruncationAtEachLevelFreesWhatLiesPastTheSize) {
    // A sparse file with blocks in every level; each row truncates a copy of it.
    struct row {
        const char* name;
        u64 keep_blocks;
    };
    const row rows[] = {
        {"to nothing", 0},
        {"inside the direct slots", 5},
        {"at the end of the direct slots", 12},
        {"inside the single indirect", 12 + 100},
        {"at the first double-indirect block", 12 + 256},
        {"inside the double indirect", 12 + 256 + 1000},
        {"at the first triple-indirect block", 12 + 256 + 65536},
        {"inside the triple indirect", 12 + 256 + 65536 + 300},
        {"past every block", 12 + 256 + 65536 + 5000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ext_scratch fresh;
        std::swap(s, fresh);
        ASSERT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
        {
            std::ofstream f(s.tree + "/f", std::ios::binary);
            for (u64 b : {u64(0), u64(3), u64(11), u64(12), u64(100), u64(267), u64(268), u64(1300), u64(5000),
                          u64(65803), u64(65804), u64(66000), u64(66104), u64(70000)}) {
                f.seekp(std::streamoff(b * 1024));
                std::string data(1024, char('a' + b % 26));
                f.write(data.data(), 1024);
            }
        }
        ASSERT_TRUE(s.make(recipe, 32768, true));
        u32 ino = ino_of("/f");
        ASSERT_EQ(mount4(), 0);
        inode_record* inode = iget(ino);
        ASSERT_NE(inode, nullptr);
        EXPECT_EQ(truncate(inode, s64(r.keep_blocks) * 1024), 0);
        EXPECT_TRUE(list_empty(&e4_i(inode)->orphan_link));
        inode_put(inode);
        finish4();
        std::string out;
        EXPECT_EQ(s.fsck(&out), 0) << out;
        // What lies before the size keeps its block; nothing past it is mapped.
        for (u64 x : {0, 3, 11, 12, 100, 267, 268, 1300, 5000, 65803, 65804, 66000, 66104, 70000})
            EXPECT_EQ(bmap_host("/f", x) != 0, x < r.keep_blocks) << "block " << x;
        std::swap(s, fresh);
    }
}

}  // namespace
}  // namespace kern
