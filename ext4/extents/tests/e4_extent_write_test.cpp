// Growing extent trees on mke2fs images: insertion, merging, node splits and depth growth,
// allocation for holes, unwritten extents split around writes and converted after them, and
// the zero-out, checked against debugfs's extent listing and e2fsck -fn.
#include <fstream>
#include <map>
#include <random>

#include "ext4/alloc/e4_mb.h"
#include "ext4/tests/e4_volume_fixture.h"

namespace kern {
namespace {

// One block of the model: where it lives and whether it reads as zeroes.
struct block_state {
    u64 physical;
    bool unwritten;
    bool operator==(const block_state& o) const { return physical == o.physical && unwritten == o.unwritten; }
};
using block_model = std::map<u32, block_state>;

class E4ExtWrite : public e4_vol_test {
protected:
    u32 bs = 1024;
    std::string recipe(u32 block_size, const char* extra = "") {
        bs = block_size;
        return std::string("-t ext4 -O ^metadata_csum -b ") + std::to_string(block_size) + " -I 256 -J size=" +
               (block_size == 1024 ? "1" : "4") + extra;
    }
    // The smallest journal mke2fs allows (1024 blocks): transactions fill it and commit often.
    // A file of the staging tree with `len` bytes at each of the given blocks.
    void pieces(const std::string& name, const std::vector<u32>& blocks, u32 len = 0) {
        std::ofstream f(s.tree + "/" + name, std::ios::binary);
        for (u32 b : blocks) {
            f.seekp(std::streamoff(u64(b) * bs));
            std::string data(len ? len : bs, char('a' + b % 26));
            f.write(data.data(), std::streamsize(data.size()));
        }
    }
    void tree_dir(u32 block_size) {
        bs = block_size;
        EXPECT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
    }
    int map(inode_record* inode, u32 block, u32 want, u32 flags, e4_map_request* out = nullptr) {
        journal2_handle* h = e4_handle_start_inode(inode, e4_chunk_credits(inode, want) + 8);
        EXPECT_FALSE(is_err(h));
        e4_map_request mr{0, block, want, 0};
        int n = e4_blocks_map(h, inode, &mr, flags);
        EXPECT_EQ(E4_HANDLE_STOP(h), 0);
        if (out)
            *out = mr;
        return n;
    }
    void size_set(inode_record* inode, s64 size) {
        inode_size_write(inode, size);
        e4_i(inode)->disk_size = size;
        journal2_handle* h = e4_handle_start_inode(inode, 2);
        EXPECT_EQ(e4_inode_mark_dirty(h, inode), 0);
        E4_HANDLE_STOP(h);
    }
    e4_extent_header* root(inode_record* inode) { return e4_ext_root_header(e4_i(inode)->block_map); }
    // What our lookups say of [0, end): per mapped or unwritten block.
    block_model ours(inode_record* inode, u32 end) {
        block_model r;
        for (u32 b = 0; b < end;) {
            e4_map_request mr{0, b, end - b, 0};
            int n = e4_blocks_map(nullptr, inode, &mr, 0);
            EXPECT_GE(n, 0) << b;
            if (n <= 0) {
                ++b;
                continue;
            }
            if (mr.flags & (e4_map_mapped | e4_map_unwritten))
                for (int i = 0; i < n; ++i)
                    r[b + u32(i)] = {mr.physical + u32(i), bool(mr.flags & e4_map_unwritten)};
            b += u32(n);
        }
        return r;
    }
    // debugfs's extent listing of a file, block by block.
    block_model listed(const std::string& path) {
        std::string out = s.debugfs("ex " + path);
        block_model r;
        std::regex leaf(R"(^\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+(\d+)\s+-\s+(\d+)\s+(\d+)\s+-\s+(\d+)\s+(\d+)\s*(\S*))");
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            std::smatch mt;
            if (!std::regex_search(line, mt, leaf))
                continue;
            u32 first = u32(std::stoul(mt[3])), len = u32(std::stoul(mt[7]));
            u64 phys = std::stoull(mt[5]);
            bool unwritten = mt[8].str().find("Uninit") != std::string::npos;
            for (u32 i = 0; i < len; ++i)
                r[first + i] = {phys + i, unwritten};
        }
        return r;
    }
    std::string fsck_text() {
        std::string out;
        int st = s.fsck(&out);
        return st == 0 ? std::string() : out;
    }
};

std::string describe(const block_model& m) {
    std::ostringstream o;
    for (auto it = m.begin(); it != m.end();) {
        auto start = it;
        u32 n = 1;
        auto next = std::next(it);
        while (next != m.end() && next->first == start->first + n &&
               next->second.physical == start->second.physical + n &&
               next->second.unwritten == start->second.unwritten) {
            ++n;
            ++next;
        }
        o << "[" << start->first << "+" << n << "@" << start->second.physical << (start->second.unwritten ? "u" : "")
          << "] ";
        it = next;
    }
    return o.str();
}

TEST(E4ExtentMerge, LengthLimitsOfInitialisedAndUnwrittenExtents) {
    struct row {
        u32 left_len, right_len;
        bool unwritten;
        bool mergeable;
    } const rows[] = {
        {100, 100, false, true},     {32000, 768, false, true},  {32000, 769, false, false},
        {32000, 767, true, true},    {32000, 768, true, false},  {1, 32767, false, true},
        {1, 32766, true, true},
    };
    for (const row& r : rows) {
        e4_extent_leaf l{}, rt{};
        l.first_block = 10;
        e4_ext_start_set(&l, 5000);
        e4_ext_length_set(&l, r.left_len, r.unwritten);
        rt.first_block = 10 + r.left_len;
        e4_ext_start_set(&rt, 5000 + r.left_len);
        e4_ext_length_set(&rt, r.right_len, r.unwritten);
        EXPECT_EQ(e4_ext_mergeable(nullptr, &l, &rt), r.mergeable ? 1 : 0)
            << r.left_len << "+" << r.right_len << (r.unwritten ? " unwritten" : "");
    }
    // Mixed kinds, a logical gap or a physical gap never merge.
    e4_extent_leaf a{}, b{};
    a.first_block = 0;
    e4_ext_start_set(&a, 100);
    a.length = 4;
    b.first_block = 4;
    e4_ext_start_set(&b, 104);
    e4_ext_length_set(&b, 4, true);
    EXPECT_EQ(e4_ext_mergeable(nullptr, &a, &b), 0);
    b.length = 4;
    b.first_block = 5;
    EXPECT_EQ(e4_ext_mergeable(nullptr, &a, &b), 0);
    b.first_block = 4;
    e4_ext_start_set(&b, 105);
    EXPECT_EQ(e4_ext_mergeable(nullptr, &a, &b), 0);
    e4_ext_start_set(&b, 104);
    EXPECT_EQ(e4_ext_mergeable(nullptr, &a, &b), 1);
}

// Appending next to the last extent lengthens it; a fifth extent in a full root grows the
// tree to one leaf of a block's capacity holding all five.
TEST_F(E4ExtWrite, AppendMergesAndTheFifthExtentGrowsTheTree) {
    for (u32 size : {1024u, 4096u}) {
        SCOPED_TRACE(size);
        ext_scratch fresh;
        std::swap(s, fresh);
        tree_dir(size);
        pieces("f", {0, 2, 4, 6});
        ASSERT_TRUE(s.make(recipe(size), 16384 * 1024 / size, true));
        options = e4_opt_data_ordered;
        ASSERT_EQ(mount4(), 0);
        inode_record* inode = iget(ino_of("/f"));
        ASSERT_NE(inode, nullptr);
        size_set(inode, 64 * s64(bs));
        ASSERT_EQ(root(inode)->entries, 4);
        ASSERT_EQ(root(inode)->depth, 0);
        // Block 7 right after the extent at 6: the goal makes it physically contiguous.
        e4_map_request mr{};
        ASSERT_EQ(map(inode, 7, 1, e4_get_create, &mr), 1);
        EXPECT_TRUE((mr.flags & (e4_map_new | e4_map_mapped)) == (e4_map_new | e4_map_mapped));
        EXPECT_EQ(root(inode)->entries, 4) << "the append should have lengthened the last extent";
        EXPECT_EQ(e4_ext_length(e4_ext_first_leaf(root(inode)) + 3), 2u);
        ASSERT_EQ(map(inode, 20, 3, e4_get_create, &mr), 3);
        EXPECT_EQ(root(inode)->depth, 1);
        EXPECT_EQ(root(inode)->entries, 1);
        e4_ext_path* path = e4_ext_find_path(inode, 20, nullptr);
        ASSERT_FALSE(is_err(path));
        EXPECT_EQ(path[1].header->entries, 5);
        EXPECT_EQ(path[1].header->max_entries, (size - 12) / 12);
        e4_ext_path_free(path);
        block_model before = ours(inode, 64);
        inode_put(inode);
        finish4();
        EXPECT_EQ(fsck_text(), "");
        EXPECT_EQ(describe(listed("/f")), describe(before));
        std::swap(s, fresh);
    }
}

// A one-block hole between two extents, inside a leaf and at a leaf's end (the next extent
// opens the following leaf): the allocator's window is the hole, so no preallocation of the
// file reaches into the blocks mapped after it.
TEST_F(E4ExtWrite, AHoleFilledBeforeTheNextExtentKeepsTheWindowInsideIt) {
    std::vector<u32> every_other;
    for (u32 i = 0; i < 200; ++i)
        every_other.push_back(10 + 2 * i);
    tree_dir(1024);
    pieces("f", every_other, 10);
    ASSERT_TRUE(s.make(recipe(1024), 16384, true));
    options = e4_opt_data_ordered;
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino_of("/f"));
    ASSERT_NE(inode, nullptr);
    ASSERT_EQ(root(inode)->depth, 1);
    ASSERT_GE(root(inode)->entries, 2);
    e4_ext_path* path = e4_ext_find_path(inode, 10, nullptr);
    ASSERT_FALSE(is_err(path));
    u32 leaf_end = e4_ext_last_leaf(path[1].header)->first_block + 1;
    e4_ext_path_free(path);
    e4_inode_mem* ei = e4_i(inode);
    for (u32 hole : {11u, leaf_end}) {
        SCOPED_TRACE(hole);
        ASSERT_EQ(map(inode, hole, 1, e4_get_create), 1);
        spinlock_guard guard(&ei->prealloc_lock);
        for (list_node* l = ei->prealloc_list.next; l != &ei->prealloc_list; l = l->next) {
            e4_mb_prealloc* pa = container_of(l, e4_mb_prealloc, owner_link);
            EXPECT_FALSE(pa->logical <= hole + 1 && hole + 1 < pa->logical + u32(pa->len))
                << "a preallocation over the mapped block after the hole: [" << pa->logical << "+" << pa->len << ")";
        }
    }
    block_model want = ours(inode, 420);
    inode_put(inode);
    finish4();
    EXPECT_EQ(fsck_text(), "");
    EXPECT_EQ(describe(listed("/f")), describe(want));
}

// A lookup inside an extent remembers the hole after it too; a block allocated in that hole
// is seen at once, and the rest of the hole stays a hole.
TEST_F(E4ExtWrite, TheCachedHoleAfterAnExtentFollowsAllocationsIntoIt) {
    tree_dir(1024);
    pieces("f", {10, 11, 12, 13, 20, 21}, 10);
    ASSERT_TRUE(s.make(recipe(1024), 8192, true));
    options = e4_opt_data_ordered;
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino_of("/f"));
    ASSERT_NE(inode, nullptr);
    auto look = [&](u32 block, e4_map_request* mr) {
        *mr = {0, block, 1, 0};
        return e4_blocks_map(nullptr, inode, mr, 0);
    };
    e4_map_request mr{}, made{};
    ASSERT_EQ(look(11, &mr), 1);
    ASSERT_TRUE(mr.flags & e4_map_mapped);
    EXPECT_EQ(look(16, &mr), 0);
    ASSERT_EQ(map(inode, 16, 1, e4_get_create, &made), 1);
    ASSERT_EQ(look(16, &mr), 1);
    EXPECT_TRUE(mr.flags & e4_map_mapped);
    EXPECT_EQ(mr.physical, made.physical);
    EXPECT_EQ(look(15, &mr), 0);
    EXPECT_EQ(look(17, &mr), 0);
    ASSERT_EQ(look(20, &mr), 1);
    EXPECT_TRUE(mr.flags & e4_map_mapped);
    inode_put(inode);
    finish4();
    EXPECT_EQ(fsck_text(), "");
}

// A block before the first extent of a depth-2 tree lowers every key on the leftmost path.
TEST_F(E4ExtWrite, InsertBeforeTheFirstExtentCorrectsTheLeftmostKeys) {
    std::vector<u32> every_other;
    for (u32 i = 0; i < 400; ++i)
        every_other.push_back(10 + 2 * i);
    tree_dir(1024);
    pieces("f", every_other, 10);
    ASSERT_TRUE(s.make(recipe(1024), 16384, true));
    options = e4_opt_data_ordered;
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino_of("/f"));
    ASSERT_NE(inode, nullptr);
    ASSERT_EQ(root(inode)->depth, 2);
    ASSERT_EQ(map(inode, 3, 1, e4_get_create), 1);
    EXPECT_EQ(e4_ext_first_index(root(inode))->first_block, 3u);
    block_model want = ours(inode, 820);
    inode_put(inode);
    finish4();
    EXPECT_EQ(fsck_text(), "");
    EXPECT_EQ(describe(listed("/f")), describe(want));
}

// A three-level tree (1 KB blocks, a block every other one): every block looked up agrees with
// debugfs's listing, and blocks added at both ends and in a hole keep the checker content.
TEST_F(E4ExtWrite, ThreeLevelTreeLooksUpAndGrowsLikeTheListing) {
    constexpr u32 pieces_count = 29000;
    tree_dir(1024);
    std::vector<u32> every_other;
    for (u32 i = 0; i < pieces_count; ++i)
        every_other.push_back(2 * i + 1);
    pieces("f", every_other, 1);
    ASSERT_TRUE(s.make(recipe(1024), 65536, true));
    options = e4_opt_data_ordered;
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino_of("/f"));
    ASSERT_NE(inode, nullptr);
    ASSERT_EQ(root(inode)->depth, 3);
    u32 end = 2 * pieces_count + 1;
    EXPECT_EQ(describe(ours(inode, end)), describe(listed("/f")));
    ASSERT_EQ(map(inode, 0, 1, e4_get_create), 1);
    ASSERT_EQ(map(inode, 30000, 1, e4_get_create), 1);
    ASSERT_EQ(map(inode, end, 5, e4_get_create), 5);
    size_set(inode, s64(end + 5) * bs);
    block_model want = ours(inode, end + 5);
    EXPECT_EQ(e4_ext_first_index(root(inode))->first_block, 0u);
    inode_put(inode);
    finish4();
    EXPECT_EQ(fsck_text(), "");
    EXPECT_EQ(describe(listed("/f")), describe(want));
}

// Unwritten extents: a lookup reads zeroes, a write into the middle splits into three, the
// head of one next to an initialised neighbour moves into it, a small one is zeroed whole
// (its other blocks really hold zeroes), and prepared I/O keeps neighbours apart until the
// conversion.
TEST_F(E4ExtWrite, UnwrittenExtentsSplitMoveAndZeroOut) {
    tree_dir(1024);
    pieces("f", {0});
    ASSERT_TRUE(s.make(recipe(1024), 16384, true));
    options = e4_opt_data_ordered;
    ASSERT_EQ(mount4(), 0);
    u32 ino = ino_of("/f");
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    size_set(inode, 3000 * s64(bs));
    e4_map_request mr{};
    const u32 prealloc = e4_get_create | e4_get_unwritten_ext;

    // Fast path: initialised [100, 200) then unwritten [200, 300) right after it.
    ASSERT_EQ(map(inode, 100, 100, e4_get_create, &mr), 100);
    u64 p100 = mr.physical;
    ASSERT_EQ(map(inode, 200, 100, prealloc, &mr), 100);
    ASSERT_EQ(mr.physical, p100 + 100) << "the test needs contiguous blocks";
    e4_map_request look{0, 250, 10, 0};
    EXPECT_EQ(e4_blocks_map(nullptr, inode, &look, 0), 10);
    EXPECT_EQ(look.flags & (e4_map_mapped | e4_map_unwritten), e4_map_unwritten);
    ASSERT_EQ(map(inode, 200, 3, e4_get_create, &mr), 3);
    EXPECT_EQ(mr.physical, p100 + 100);
    block_model now = ours(inode, 400);
    EXPECT_EQ(describe(now), "[0+1@" + std::to_string(now[0].physical) + "] [100+103@" + std::to_string(p100) +
                                 "] [203+97@" + std::to_string(p100 + 103) + "u] ");

    // A write into the middle of a long unwritten extent: three extents.
    ASSERT_EQ(map(inode, 1000, 100, prealloc, &mr), 100);
    u64 p1000 = mr.physical;
    ASSERT_EQ(map(inode, 1050, 2, e4_get_create, &mr), 2);
    EXPECT_EQ(mr.physical, p1000 + 50);

    // Ten unwritten blocks inside the file, one written: zeroes make it one initialised run.
    ASSERT_EQ(map(inode, 2000, 10, prealloc, &mr), 10);
    u64 p2000 = mr.physical;
    for (u32 i = 0; i < 10; ++i) {
        block_buffer* b = buffer_get(dev, p2000 + i, bs);
        buffer_lock(b);
        memset(buffer_address(b), 0xA5, bs);
        bb_set(b, bb_up_to_date);
        buffer_unlock(b);
        buffer_mark_dirty(b);
        EXPECT_EQ(buffer_sync_dirty(b), 0);
        buffer_forget(b);
    }
    ASSERT_EQ(map(inode, 2005, 1, e4_get_create, &mr), 1);
    EXPECT_EQ(mr.physical, p2000 + 5);

    // Prepared I/O into two adjacent unwritten extents: they stay apart until converted.
    ASSERT_EQ(map(inode, 2500, 20, prealloc, &mr), 20);
    u64 p2500 = mr.physical;
    ASSERT_EQ(map(inode, 2505, 5, e4_get_create | e4_get_unwritten_ext | e4_get_io_prepare, &mr), 5);
    EXPECT_EQ(mr.physical, p2500 + 5);
    now = ours(inode, 3000);
    EXPECT_TRUE(now[2505].unwritten && now[2504].unwritten);
    ASSERT_EQ(map(inode, 2505, 5, e4_get_create | e4_get_unwritten_ext | e4_get_convert, &mr), 5);
    block_model want = ours(inode, 3000);
    inode_put(inode);
    finish4();
    EXPECT_EQ(fsck_text(), "");
    block_model got = listed("/f");
    EXPECT_EQ(describe(got), describe(want));
    for (u32 b = 2000; b < 2010; ++b)
        EXPECT_FALSE(got[b].unwritten) << b;
    EXPECT_TRUE(got[1049].unwritten && !got[1050].unwritten && !got[1051].unwritten && got[1052].unwritten);
    EXPECT_TRUE(got[2504].unwritten && !got[2505].unwritten && !got[2509].unwritten && got[2510].unwritten);
    std::vector<u8> data = file_range(s.image, p2000 * bs, 10 * bs);
    for (u32 i = 0; i < 10; ++i) {
        if (i == 5)
            continue;
        bool zero = std::all_of(data.begin() + i * bs, data.begin() + (i + 1) * bs, [](u8 c) { return c == 0; });
        EXPECT_TRUE(zero) << "block " << i << " of the zeroed extent";
    }
}

// A full root and no free block for a new leaf: the write into the middle of an unwritten
// extent gets its zeroes instead of a split, and the extent becomes one initialised run.
TEST_F(E4ExtWrite, NoSpaceForASplitZeroesTheExtent) {
    tree_dir(1024);
    pieces("f", {0, 2, 4});
    ASSERT_TRUE(s.make(recipe(1024, " -m 0"), 8192, true));
    options = e4_opt_data_ordered;
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino_of("/f"));
    ASSERT_NE(inode, nullptr);
    size_set(inode, 300 * s64(bs));
    e4_map_request mr{};
    ASSERT_EQ(map(inode, 100, 100, e4_get_create | e4_get_unwritten_ext, &mr), 100);
    u64 p = mr.physical;
    ASSERT_EQ(root(inode)->entries, 4);
    for (u32 i = 0; i < 100; ++i) {
        block_buffer* b = buffer_get(dev, p + i, bs);
        buffer_lock(b);
        memset(buffer_address(b), 0xA5, bs);
        bb_set(b, bb_up_to_date);
        buffer_unlock(b);
        buffer_mark_dirty(b);
        EXPECT_EQ(buffer_sync_dirty(b), 0);
        buffer_forget(b);
    }
    // Every free block taken.
    std::vector<std::pair<u64, u32>> filler;
    for (u32 chunk : {512u, 64u, 8u, 1u})
        for (int err = 0; !err;) {
            journal2_handle* h = e4_handle_start_inode(inode, 64);
            ASSERT_FALSE(is_err(h));
            e4_alloc_request req{inode, 0, chunk, 0, 0};  // not charged to the file
            u64 first = e4_alloc_blocks(h, &req, &err);
            if (!err)
                filler.push_back({first, req.length});
            E4_HANDLE_STOP(h);
            ASSERT_TRUE(!err || err == -enospc) << err;
        }
    ASSERT_EQ(map(inode, 150, 2, e4_get_create, &mr), 2);
    EXPECT_EQ(mr.physical, p + 50);
    EXPECT_EQ(root(inode)->depth, 0);
    EXPECT_EQ(root(inode)->entries, 4);
    block_model want = ours(inode, 300);
    for (auto [first, count] : filler) {
        journal2_handle* h = e4_handle_start_inode(inode, 64);
        EXPECT_EQ(e4_blocks_free(h, inode, first, count, 0), 0);
        E4_HANDLE_STOP(h);
    }
    inode_put(inode);
    finish4();
    EXPECT_EQ(fsck_text(), "");
    block_model got = listed("/f");
    EXPECT_EQ(describe(got), describe(want));
    for (u32 b = 100; b < 200; ++b)
        EXPECT_FALSE(got[b].unwritten) << b;
    std::vector<u8> data = file_range(s.image, p * bs, 100 * bs);
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](u8 c) { return c == 0; }));
}

// A tree five levels deep whose nodes are all full cannot grow: the insertion fails with -5
// and leaves the root as it was.
TEST_F(E4ExtWrite, GrowthPastFiveLevelsIsRefused) {
    tree_dir(1024);
    pieces("f", {0});
    ASSERT_TRUE(s.make(recipe(1024), 16384, true));
    options = e4_opt_data_ordered;
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino_of("/f"));
    ASSERT_NE(inode, nullptr);
    e4_extent_header* r = root(inode);
    ASSERT_EQ(r->entries, 1);
    e4_extent_leaf only = *e4_ext_first_leaf(r);
    // Five single-entry nodes below a single-entry root, built in fresh blocks.
    journal2_handle* h = e4_handle_start_inode(inode, 40);
    ASSERT_FALSE(is_err(h));
    e4_alloc_request req{inode, 0, 5, e4_alloc_metadata, 0};
    int err = 0;
    u64 first = e4_alloc_blocks(h, &req, &err);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(req.length, 5u);
    for (u32 level = 0; level < 5; ++level) {
        block_buffer* b = buffer_get(dev, first + level, bs);
        buffer_lock(b);
        memset(buffer_address(b), 0, bs);
        auto* nh = static_cast<e4_extent_header*>(buffer_address(b));
        nh->magic = ext_extent_magic;
        nh->entries = 1;
        nh->max_entries = 1;
        nh->depth = u16(4 - level);
        if (level < 4) {
            e4_ext_child_set(e4_ext_first_index(nh), first + level + 1);
        } else {
            *e4_ext_first_leaf(nh) = only;
        }
        bb_set(b, bb_up_to_date);
        buffer_unlock(b);
        buffer_mark_dirty(b);
        buffer_release(b);
    }
    r->depth = 5;
    r->max_entries = 1;
    e4_ext_child_set(e4_ext_first_index(r), first);
    e4_ext_cache_clear(inode);
    EXPECT_EQ(E4_HANDLE_STOP(h), 0);
    e4_map_request mr{};
    EXPECT_EQ(map(inode, 50, 1, e4_get_create), -eio);
    EXPECT_EQ(r->depth, 5);
    EXPECT_EQ(r->entries, 1);
    EXPECT_EQ(map(inode, 0, 1, 0, &mr), 1);
    EXPECT_EQ(mr.physical, e4_ext_start(&only));
    inode_put(inode);
}

// Random allocation, preallocation, writes into unwritten ranges, prepared I/O and its
// conversion on one file, checked after every step against a model of every block; at the
// end the checker finds nothing and debugfs lists what the model holds.
class E4ExtModel : public E4ExtWrite, public ::testing::WithParamInterface<u32> {};

TEST_P(E4ExtModel, RandomMappingAgreesWithTheModel) {
    u32 size = GetParam();
    constexpr u32 span = 6000;
    u64 image_blocks = 32768 * 1024 / size;
    tree_dir(size);
    pieces("f", {0});
    ASSERT_TRUE(s.make(recipe(size), image_blocks, true));
    options = e4_opt_data_ordered;
    ASSERT_EQ(mount4(), 0);
    u32 ino = ino_of("/f");
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    size_set(inode, s64(span) * bs);
    block_model model = ours(inode, span);
    std::mt19937 rng(size * 7 + 1);
    auto pick = [&](u32 lo, u32 hi) { return std::uniform_int_distribution<u32>(lo, hi)(rng); };
    for (u32 step = 0; step < 700; ++step) {
        u32 kind = pick(0, 3);
        u32 b = pick(0, span - 1);
        u32 n = std::min(span - b, kind == 0 ? pick(1, 4) : pick(1, 60));
        u32 flags = kind == 0 || kind == 1 ? e4_get_create
                    : kind == 2            ? e4_get_create | e4_get_unwritten_ext
                                           : e4_get_create | e4_get_unwritten_ext | e4_get_io_prepare;
        e4_map_request mr{};
        int got = map(inode, b, n, flags, &mr);
        ASSERT_GT(got, 0) << "step " << step << " kind " << kind << " at " << b << "+" << n;
        ASSERT_LE(u32(got), n);
        // What the step must have done to [b, b + got).
        for (u32 i = 0; i < u32(got); ++i) {
            auto it = model.find(b + i);
            if (it == model.end()) {
                model[b + i] = {mr.physical + i, kind >= 2};
            } else {
                EXPECT_EQ(it->second.physical, mr.physical + i) << "step " << step << " block " << b + i;
                if (kind == 0 || kind == 1)
                    it->second.unwritten = false;
            }
        }
        if (kind == 3) {
            // The prepared range converted after its "I/O".
            ASSERT_EQ(map(inode, b, u32(got), e4_get_create | e4_get_unwritten_ext | e4_get_convert, &mr), got)
                << "step " << step;
            for (u32 i = 0; i < u32(got); ++i)
                model[b + i].unwritten = false;
        }
        block_model now = ours(inode, span);
        // A zero-out may initialise unwritten blocks near the write (never other ones).
        for (auto& [blk, st] : model) {
            auto it = now.find(blk);
            if (it != now.end() && st.unwritten && !it->second.unwritten && it->second.physical == st.physical &&
                blk + 14 >= b && blk < b + u32(got) + 14)
                st.unwritten = false;
        }
        ASSERT_EQ(describe(now), describe(model)) << "step " << step << " kind " << kind << " at " << b << "+" << n;
    }
    // The workload split leaves (and with 1 KB blocks index nodes above them).
    u32 depth = root(inode)->depth;
    EXPECT_GE(depth, size == 1024 ? 2u : 1u);
    inode_put(inode);
    finish4();
    EXPECT_EQ(fsck_text(), "");
    EXPECT_EQ(describe(listed("/f")), describe(model));
    std::string ex = s.debugfs("ex /f");
    EXPECT_GT(std::count(ex.begin(), ex.end(), '\n'), 100) << ex;
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, E4ExtModel, ::testing::Values(1024u, 4096u),
                         [](const auto& info) { return "b" + std::to_string(info.param); });

}  // namespace
}  // namespace kern
