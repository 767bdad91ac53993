// The parts of the block map that need no volume: extent node checks and searches over raw
// nodes, the indirect map's path arithmetic, and the metadata estimate.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ext4/extents/e4_extent.h"
#include "ext4/inode/e4_inode.h"
#include "vfs/files/file_status.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/superblock.h"

namespace kern {
namespace {

// A node buffer: header plus entries.
struct node {
    std::vector<u8> bytes;
    explicit node(u32 capacity, u16 depth, u16 entries) : bytes(12 + 12 * capacity, 0) {
        e4_extent_header* h = hdr();
        h->magic = ext_extent_magic;
        h->entries = entries;
        h->max_entries = u16(capacity);
        h->depth = depth;
    }
    e4_extent_header* hdr() { return reinterpret_cast<e4_extent_header*>(bytes.data()); }
    e4_extent_leaf* leaf(u32 i) { return e4_ext_first_leaf(hdr()) + i; }
    e4_extent_index* index(u32 i) { return e4_ext_first_index(hdr()) + i; }
    void set_leaf(u32 i, u32 first, u16 len, u64 start) {
        *leaf(i) = {first, len, u16(start >> 32), u32(start)};
    }
    void set_index(u32 i, u32 first, u64 child) { *index(i) = {first, u32(child), u16(child >> 32), 0}; }
};

// Data space for the checks: blocks 100 .. 100000.
bool range_ok(void*, u64 first, u32 count) { return first >= 100 && first + count <= 100000; }

const char* problem(node& n, u32 expected_depth, u32 capacity = 4) {
    e4_ext_check_env env{capacity, range_ok, nullptr};
    return e4_ext_node_problem(n.hdr(), expected_depth, &env);
}

TEST(E4ExtentCheck, SoundNodesPass) {
    node leaf(4, 0, 2);
    leaf.set_leaf(0, 0, 8, 200);
    leaf.set_leaf(1, 8, 32768, 300);  // 32768 is still an initialised extent
    EXPECT_EQ(problem(leaf, 0), nullptr);
    node empty_leaf(4, 0, 0);
    EXPECT_EQ(problem(empty_leaf, 0), nullptr);
    node index(340, 1, 2);
    index.set_index(0, 0, 500);
    index.set_index(1, 1000, 501);
    EXPECT_EQ(problem(index, 1, 340), nullptr);
}

TEST(E4ExtentCheck, CorruptNodesAreRefusedWithTheirReason) {
    struct row {
        const char* name;
        void (*spoil)(node&);
        u16 depth;  // of the node built (the check expects `expect`)
        u32 expect;
        const char* reason;
    };
    const row rows[] = {
        {"bad magic", [](node& n) { n.hdr()->magic = 0xF30B; }, 0, 0, "invalid magic"},
        {"depth not as expected", [](node&) {}, 1, 0, "unexpected eh_depth"},
        {"depth above the limit", [](node& n) { n.set_index(0, 0, 500); }, 6, 6, "too deep"},
        {"no capacity", [](node& n) { n.hdr()->max_entries = 0; n.hdr()->entries = 0; }, 0, 0, "invalid eh_max"},
        {"capacity above the root's", [](node& n) { n.hdr()->max_entries = 5; }, 0, 0, "too large eh_max"},
        {"entries above capacity", [](node& n) { n.hdr()->entries = 5; }, 0, 0, "invalid eh_entries"},
        {"empty index node", [](node& n) { n.hdr()->entries = 0; }, 1, 1, "empty index node"},
        {"zero length", [](node& n) { n.set_leaf(0, 0, 0, 200); }, 0, 0, "zero-length extent"},
        {"overlapping extents",
         [](node& n) {
             n.hdr()->entries = 2;
             n.set_leaf(0, 0, 10, 200);
             n.set_leaf(1, 5, 10, 300);
         },
         0, 0, "extents out of order or overlapping"},
        {"extents out of order",
         [](node& n) {
             n.hdr()->entries = 2;
             n.set_leaf(0, 50, 10, 200);
             n.set_leaf(1, 5, 10, 300);
         },
         0, 0, "extents out of order or overlapping"},
        {"extent past 2^32", [](node& n) { n.set_leaf(0, 0xFFFFFFF0u, 100, 200); }, 0, 0,
         "extent past the last logical block"},
        {"extent into metadata", [](node& n) { n.set_leaf(0, 0, 10, 95); }, 0, 0, "invalid extent entries"},
        {"extent past the volume", [](node& n) { n.set_leaf(0, 0, 10, 99995); }, 0, 0, "invalid extent entries"},
        {"index child in metadata", [](node& n) { n.set_index(0, 0, 3); }, 1, 1, "invalid extent entries"},
        {"index keys not ascending",
         [](node& n) {
             n.hdr()->entries = 2;
             n.set_index(0, 100, 500);
             n.set_index(1, 100, 501);
         },
         1, 1, "index keys not ascending"},
    };
    for (const row& r : rows) {
        node n(4, r.depth, 1);
        if (r.depth == 0)
            n.set_leaf(0, 0, 1, 200);
        else
            n.set_index(0, 0, 500);
        r.spoil(n);
        const char* got = problem(n, r.expect);
        ASSERT_NE(got, nullptr) << r.name;
        EXPECT_STREQ(got, r.reason) << r.name;
    }
}

// A node at block 2000 below an index node at 1000: no entry may cover either block, the
// blocks next to them are fine.
TEST(E4ExtentCheck, EntriesCoveringTheirOwnPathAreRefused) {
    const u64 path[] = {1000, 2000};
    struct row {
        const char* name;
        u16 depth;
        u64 block;  // extent start or child
        u16 length;
        bool refused;
    };
    const row rows[] = {
        {"extent over its own node", 0, 1998, 4, true},
        {"extent starting at its own node", 0, 2000, 1, true},
        {"extent over the index node above", 0, 999, 2, true},
        {"extent ending just below its node", 0, 1996, 4, false},
        {"extent starting just past its node", 0, 2001, 8, false},
        {"index entry naming its own node", 1, 2000, 0, true},
        {"index entry naming the node above", 1, 1000, 0, true},
        {"index entry naming the next block", 1, 2001, 0, false},
    };
    for (const row& r : rows) {
        node n(4, r.depth, 1);
        if (r.depth == 0)
            n.set_leaf(0, 0, r.length, r.block);
        else
            n.set_index(0, 0, r.block);
        e4_ext_check_env env{4, range_ok, nullptr, path, 2};
        const char* got = e4_ext_node_problem(n.hdr(), r.depth, &env);
        if (!r.refused) {
            EXPECT_EQ(got, nullptr) << r.name;
            continue;
        }
        ASSERT_NE(got, nullptr) << r.name;
        EXPECT_STREQ(got, r.depth ? "index entry points into its own path" : "extent maps a node of its own path")
            << r.name;
    }
}

TEST(E4ExtentCheck, LengthsAboveTheInitialisedLimitAreUnwritten) {
    e4_extent_leaf e{0, 32768, 0, 0};
    EXPECT_FALSE(e4_ext_is_unwritten(&e));
    EXPECT_EQ(e4_ext_length(&e), 32768u);
    e.length = 32769;
    EXPECT_TRUE(e4_ext_is_unwritten(&e));
    EXPECT_EQ(e4_ext_length(&e), 1u);
}

TEST(E4ExtentSearch, FindsTheLastEntryStartingAtOrBeforeTheBlock) {
    node leaf(340, 0, 5);
    for (u32 i = 0; i < 5; ++i)
        leaf.set_leaf(i, 100 * (i + 1), 10, 1000 + 100 * i);
    struct {
        u32 block;
        u32 entry;
    } const cases[] = {{0, 0}, {99, 0}, {100, 0}, {150, 0}, {200, 1}, {299, 1}, {499, 3}, {500, 4}, {0xFFFFFFFF, 4}};
    for (auto c : cases)
        EXPECT_EQ(e4_ext_search_leaf(leaf.hdr(), c.block), leaf.leaf(c.entry)) << c.block;
    node empty(4, 0, 0);
    EXPECT_EQ(e4_ext_search_leaf(empty.hdr(), 5), nullptr);
    node index(340, 1, 3);
    index.set_index(0, 0, 500);
    index.set_index(1, 1000, 501);
    index.set_index(2, 5000, 502);
    EXPECT_EQ(e4_ext_search_index(index.hdr(), 999), index.index(0));
    EXPECT_EQ(e4_ext_search_index(index.hdr(), 1000), index.index(1));
    EXPECT_EQ(e4_ext_search_index(index.hdr(), 7000), index.index(2));
}

TEST(E4IndirectPath, DepthsAndOffsetsAtEveryLevelBoundary) {
    struct row {
        u32 bits, block, depth, o[4], boundary;
    };
    const row rows[] = {
        // 4 KB blocks: 1024 slots per block.
        {12, 0, 1, {0}, 11},
        {12, 11, 1, {11}, 0},
        {12, 12, 2, {12, 0}, 1023},
        {12, 1035, 2, {12, 1023}, 0},
        {12, 1036, 3, {13, 0, 0}, 1023},
        {12, 12 + 1024 + 1024 * 1024, 4, {14, 0, 0, 0}, 1023},
        {12, 12 + 1024 + 1024 * 1024 + 1025, 4, {14, 0, 1, 1}, 1022},
        // 1 KB blocks: 256 slots per block.
        {10, 12 + 256, 3, {13, 0, 0}, 255},
        {10, 12 + 256 + 65536 + 65536 * 2 + 256 * 3 + 7, 4, {14, 2, 3, 7}, 248},
    };
    for (const row& r : rows) {
        u32 o[4] = {}, boundary = 0;
        ASSERT_EQ(e4_ind_block_path_compute_bits(r.bits, r.block, o, &boundary), r.depth) << r.block;
        for (u32 i = 0; i < r.depth; ++i)
            EXPECT_EQ(o[i], r.o[i]) << r.block << " level " << i;
        EXPECT_EQ(boundary, r.boundary) << r.block;
    }
    // Past the triple-indirect range of 1 KB blocks (12 + 256 + 256^2 + 256^3 blocks).
    u32 o[4];
    EXPECT_EQ(e4_ind_block_path_compute_bits(10, 12 + 256 + 65536 + 16777216, o, nullptr), 0u);
}

class E4IndEstimate : public ::testing::Test {
protected:
    superblock_record sb{};
    e4_inode_mem* ei = nullptr;
    void SetUp() override {
        sb.block_size = 4096;
        sb.block_bits = 12;
        ei = new e4_inode_mem{};
        ei->vfs.sb = &sb;
    }
    void TearDown() override { delete ei; }
};

TEST_F(E4IndEstimate, MetadataForOneMoreDelayedBlock) {
    inode_record* inode = &ei->vfs;
    EXPECT_EQ(e4_ind_meta_amount(inode, 11), 0u);
    // Block 12 is the first under the single indirect block: log2 of its index 0 has no
    // value, and the block still needs its indirect block.
    EXPECT_EQ(e4_ind_meta_amount(inode, 12), 1u);
    // The same indirect block again: counted once.
    EXPECT_EQ(e4_ind_meta_amount(inode, 13), 0u);
    ei->meta_estimate_len = 0;
    // ceil(log2(2048)) / 10 + 1 = 2.
    EXPECT_EQ(e4_ind_meta_amount(inode, 12 + 2048), 2u);
    EXPECT_EQ(e4_ind_credits(inode, 2048, 1), 2 + 4);
    EXPECT_EQ(e4_ind_credits(inode, 3, 0), 7);
}

// An extent-mapped file's estimate over consecutive delayed blocks: the tree's depth plus one
// for the first, then one more each time the run fills a leaf and each time it fills a
// level above; 4 KB blocks (every capacity product within 32 bits) and 64 KB (the third not).
TEST_F(E4IndEstimate, ExtentEstimateAddsALevelAtEachCapacityBoundary) {
    inode_record* inode = &ei->vfs;
    for (u32 bs : {4096u, 65536u}) {
        SCOPED_TRACE(bs);
        sb.block_size = bs;
        ei->meta_estimate_len = 0;
        u64 f = e4_ext_block_capacity(bs), f2 = f * f, f3 = f2 * f;
        constexpr u32 blocks = 200000;
        u64 total = 0;
        for (u32 b = 0; b < blocks; ++b)
            total += e4_ext_meta_amount(inode, 1000 + b);
        EXPECT_EQ(total, 1 + (blocks - 1) / f + (blocks - 1) / f2 + (blocks - 1) / f3);
        // A block not following the last starts again at the depth plus one.
        EXPECT_EQ(e4_ext_meta_amount(inode, 5), 1u);
    }
}

TEST_F(E4IndEstimate, DelayedBlocksCountInTheAttributesWithoutWrapping) {
    direntry e{};
    e.inode = &ei->vfs;
    e.sb = &sb;
    kernel_stat_record st{};
    ASSERT_EQ(e4_attr_fetch(nullptr, &e, &st), 0);
    u64 base = st.blocks;
    // 2^21 reserved 4 KB blocks are 2^24 sectors; in 32 bits the shift would wrap to 0.
    ei->reserved_data = 1u << 21;
    ASSERT_EQ(e4_attr_fetch(nullptr, &e, &st), 0);
    EXPECT_EQ(st.blocks, base + (1ull << 24));
}

}  // namespace
}  // namespace kern
