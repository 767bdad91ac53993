// Radix tree: entries across node levels against std::map, -17, shrinking back to nothing,
// tags, ordered gang lookups and allocation failure (the tree must be left unchanged).
#include "base/lib/radix_tree.h"

#include "base/preempt.h"
#include "base/tests/node_counter.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace kern {
namespace {

class Radix : public ::testing::Test {
protected:
    void SetUp() override {
        radix_preload_drain();
        live_nodes = 0;
        radix_root_init(&root, alloc_kernel);
    }
    void TearDown() override {
        radix_preload_drain();
        EXPECT_TRUE(radix_empty(&root));
        EXPECT_EQ(live_nodes, 0) << "nodes leaked";
    }
    static void* item(unsigned long i) { return reinterpret_cast<void*>((i << 3) | 4); }
    testing::node_counter nodes;
    int& live_nodes = testing::node_counter::live;
    int& fail_after = testing::node_counter::fail_after;
    radix_root root;
};

TEST_F(Radix, InsertLookupDeleteAcrossLevels) {
    const unsigned long keys[] = {0, 1, 63, 64, 4095, 4096, 262143, 262144, 1ul << 24, (1ul << 30) - 1,
                                  1ul << 30, 0x80000000ul, 0xfffffffeul, 0xfffffffful};
    std::map<unsigned long, void*> ref;
    for (unsigned long k : keys) {
        ASSERT_EQ(radix_insert(&root, k, item(k)), 0) << k;
        ref[k] = item(k);
        for (auto& [rk, rv] : ref)
            ASSERT_EQ(radix_lookup(&root, rk), rv) << rk;
    }
    for (unsigned long k : keys) {
        EXPECT_EQ(radix_insert(&root, k, item(k + 1)), -eexist);
        EXPECT_EQ(radix_lookup(&root, k), item(k));
        EXPECT_EQ(radix_lookup(&root, k ^ 2), ref.count(k ^ 2) ? ref[k ^ 2] : nullptr);
    }
    for (unsigned long k : keys) {
        EXPECT_EQ(radix_delete(&root, k), item(k));
        EXPECT_EQ(radix_delete(&root, k), nullptr);
        ref.erase(k);
        for (auto& [rk, rv] : ref)
            ASSERT_EQ(radix_lookup(&root, rk), rv) << rk;
    }
    EXPECT_TRUE(radix_empty(&root));
}

TEST_F(Radix, ShrinksWhenHighEntriesGo) {
    ASSERT_EQ(radix_insert(&root, 5, item(5)), 0);
    ASSERT_EQ(root.node->shift, 0);
    ASSERT_EQ(radix_insert(&root, 1ul << 20, item(1)), 0);
    EXPECT_EQ(root.node->shift, 18);
    EXPECT_EQ(radix_delete(&root, 1ul << 20), item(1));
    EXPECT_EQ(root.node->shift, 0) << "top levels not dropped";
    EXPECT_EQ(root.node->parent, nullptr);
    EXPECT_EQ(radix_lookup(&root, 5), item(5));
    EXPECT_EQ(radix_lookup(&root, 1ul << 20), nullptr);
    radix_delete(&root, 5);
}

TEST_F(Radix, RejectsReservedEntries) {
    EXPECT_EQ(radix_insert(&root, 1, nullptr), -einval);
    EXPECT_EQ(radix_insert(&root, 1, reinterpret_cast<void*>(0x1001)), -einval);
    void* v = radix_value_entry(1234);
    EXPECT_TRUE(radix_is_value_entry(v));
    ASSERT_EQ(radix_insert(&root, 1, v), 0);
    EXPECT_EQ(radix_value_of(radix_lookup(&root, 1)), 1234u);
    radix_delete(&root, 1);
}

TEST_F(Radix, RandomAgainstMap) {
    std::mt19937 rng(11);
    std::map<unsigned long, void*> ref;
    for (int step = 0; step < 20000; ++step) {
        unsigned long k = (rng() & 1) ? rng() % 5000 : rng();
        if (rng() % 3) {
            int r = radix_insert(&root, k, item(k));
            ASSERT_EQ(r, ref.count(k) ? -eexist : 0);
            ref[k] = item(k);
        } else {
            ASSERT_EQ(radix_delete(&root, k), ref.count(k) ? ref[k] : nullptr);
            ref.erase(k);
        }
        if (step % 2000 == 0) {
            std::vector<void*> out(ref.size() + 1);
            std::vector<unsigned long> idx(ref.size() + 1);
            u32 n = radix_gang_lookup(&root, out.data(), idx.data(), 0, u32(out.size()));
            ASSERT_EQ(n, ref.size());
            u32 i = 0;
            for (auto& [rk, rv] : ref) {
                ASSERT_EQ(idx[i], rk);
                ASSERT_EQ(out[i], rv);
                ++i;
            }
        }
    }
    for (auto& [k, v] : ref)
        ASSERT_EQ(radix_delete(&root, k), v);
    EXPECT_TRUE(radix_empty(&root));
}

TEST_F(Radix, GangLookupFromAndMax) {
    for (unsigned long k : {3ul, 64ul, 65ul, 9000ul, 0xfffffffful})
        ASSERT_EQ(radix_insert(&root, k, item(k)), 0);
    void* out[8];
    unsigned long idx[8];
    ASSERT_EQ(radix_gang_lookup(&root, out, idx, 4, 8), 4u);
    EXPECT_EQ(idx[0], 64u);
    EXPECT_EQ(idx[3], 0xfffffffful);
    ASSERT_EQ(radix_gang_lookup(&root, out, idx, 65, 2), 2u);
    EXPECT_EQ(idx[0], 65u);
    EXPECT_EQ(idx[1], 9000u);
    EXPECT_EQ(radix_gang_lookup(&root, out, idx, 0, 0), 0u);
    EXPECT_EQ(radix_next_hole(&root, 64, 10), 66u);
    EXPECT_EQ(radix_prev_hole(&root, 65, 10), 63u);
    EXPECT_EQ(radix_next_hole(&root, 64, 1), 65u) << "bounded scan leaves the window";
    for (unsigned long k : {3ul, 64ul, 65ul, 9000ul, 0xfffffffful}) radix_delete(&root, k);
}

// Bounded searches against std::map::lower_bound: ranges inside one leaf, across leaf and node
// edges, reaching the top index, empty and reversed.
TEST_F(Radix, NextPresentWithinRange) {
    std::mt19937 rng(5);
    std::map<unsigned long, void*> ref;
    for (unsigned long k : {0ul, 63ul, 64ul, 4095ul, 4160ul, 262144ul, 0xfffffffful}) ref[k] = item(k);
    for (int i = 0; i < 300; ++i) {
        unsigned long k = rng() % 300000;
        ref[k] = item(k);
    }
    for (auto& [k, v] : ref)
        ASSERT_EQ(radix_insert(&root, k, v), 0);
    auto check = [&](unsigned long first, unsigned long last) {
        unsigned long at = 12345;
        bool found = radix_next_present(&root, first, last, &at);
        auto it = ref.lower_bound(first);
        bool want = first <= last && it != ref.end() && it->first <= last;
        ASSERT_EQ(found, want) << first << ".." << last;
        if (want) {
            ASSERT_EQ(at, it->first) << first << ".." << last;
        }
    };
    const unsigned long edges[][2] = {{1, 62}, {1, 63}, {0, 0}, {65, 4094}, {65, 4095}, {4096, 4159},
                                      {4096, 4160}, {4161, 262143}, {4161, 262144}, {300000, 0xfffffffe},
                                      {300000, 0xfffffffful}, {0xfffffffful, 0xfffffffful}, {64, 63}};
    for (auto& e : edges) check(e[0], e[1]);
    for (int i = 0; i < 20000; ++i) {
        unsigned long first = rng() % 310000;
        check(first, first + rng() % ((i & 1) ? 64 : 8192));
    }
    for (auto& [k, v] : ref)
        radix_delete(&root, k);
}

TEST_F(Radix, TagsPropagate) {
    for (unsigned long k : {1ul, 100ul, 70000ul})
        ASSERT_EQ(radix_insert(&root, k, item(k)), 0);
    EXPECT_FALSE(radix_tagged(&root, 0));
    EXPECT_EQ(radix_tag_set(&root, 100, 0), item(100));
    EXPECT_EQ(radix_tag_set(&root, 70000, 0), item(70000));
    EXPECT_EQ(radix_tag_set(&root, 1, 2), item(1));
    EXPECT_EQ(radix_tag_set(&root, 5, 0), nullptr);  // no entry: nothing tagged
    EXPECT_EQ(radix_tag_set(&root, 1, 3), nullptr);  // no such tag
    EXPECT_TRUE(radix_tagged(&root, 0));
    EXPECT_FALSE(radix_tagged(&root, 1));
    EXPECT_TRUE(radix_tagged(&root, 2));
    EXPECT_TRUE(radix_tag_get(&root, 100, 0));
    EXPECT_FALSE(radix_tag_get(&root, 1, 0));
    EXPECT_FALSE(radix_tag_get(&root, 101, 0));
    EXPECT_EQ(radix_tag_clear(&root, 100, 0), item(100));
    EXPECT_TRUE(radix_tagged(&root, 0)) << "70000 still carries it";
    EXPECT_EQ(radix_delete(&root, 70000), item(70000));  // deletion clears its tags
    EXPECT_FALSE(radix_tagged(&root, 0));
    EXPECT_TRUE(radix_tagged(&root, 2));
    ASSERT_EQ(radix_insert(&root, 70000, item(70000)), 0);
    EXPECT_FALSE(radix_tag_get(&root, 70000, 0)) << "a new entry starts untagged";
    // Growing the tree keeps the tags of the old top.
    ASSERT_EQ(radix_insert(&root, 0x40000000ul, item(5)), 0);
    EXPECT_TRUE(radix_tag_get(&root, 1, 2));
    EXPECT_TRUE(radix_tagged(&root, 2));
    for (unsigned long k : {1ul, 100ul, 70000ul, 0x40000000ul}) radix_delete(&root, k);
    EXPECT_FALSE(radix_tagged(&root, 2));
}

TEST_F(Radix, AllocationFailureLeavesTreeUnchanged) {
    ASSERT_EQ(radix_insert(&root, 7, item(7)), 0);
    radix_node* top = root.node;
    for (int allow = 0; allow < 10; ++allow) {
        fail_after = allow;  // 2^24 needs four levels above the bottom node and a path of four
        int r = radix_insert(&root, 1ul << 24, item(1));
        if (r == 0) {
            EXPECT_EQ(allow, 8);
            break;
        }
        EXPECT_EQ(r, -enomem);
        EXPECT_EQ(root.node, top) << "tree changed by a failed insertion";
        EXPECT_EQ(radix_lookup(&root, 7), item(7));
        EXPECT_EQ(radix_lookup(&root, 1ul << 24), nullptr);
        radix_preload_drain();  // nodes of the failed try went to the reserve
    }
    fail_after = -1;
    EXPECT_EQ(radix_lookup(&root, 1ul << 24), item(1));
    radix_delete(&root, 1ul << 24);
    radix_delete(&root, 7);
}

TEST_F(Radix, PreloadMakesInsertionInfallible) {
    ASSERT_EQ(radix_preload(alloc_kernel), 0);
    EXPECT_NE(preempt_count(), 0) << "preload leaves preemption off";
    fail_after = 0;  // nothing more may be allocated
    EXPECT_EQ(radix_insert(&root, 0xfffffffful, item(1)), 0);
    EXPECT_EQ(radix_insert(&root, 3, item(3)), 0);
    radix_preload_end();
    EXPECT_EQ(preempt_count(), 0);
    fail_after = -1;
    EXPECT_EQ(radix_lookup(&root, 0xfffffffful), item(1));
    radix_delete(&root, 3);
    radix_delete(&root, 0xfffffffful);

    fail_after = 2;
    EXPECT_EQ(radix_preload(alloc_kernel), -enomem);
    EXPECT_EQ(preempt_count(), 0) << "a failed preload re-enables preemption";
}

}  // namespace
}  // namespace kern
