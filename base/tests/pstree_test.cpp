// Priority search trees against a plain list of intervals: random inserts and removals keep
// the heap order, the radix placement and the parent links, and every window query finds
// exactly the overlapping intervals, each once.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "base/lib/pstree.h"

namespace kern {
namespace {

struct item {
    pstree_node node;
    u32 first, last;
    bool in_tree;
};

void item_keys(const pstree_node* n, u32* first, u32* last) {
    auto* i = reinterpret_cast<const item*>(n);
    *first = i->first;
    *last = i->last;
}

u64 key_of(const item* i) { return (u64(i->first) << 32) | i->last; }

// Heap order, radix placement and links; the number of nodes.
int check(const pstree_node* n, const pstree_node* parent, u32 depth, u64 prefix) {
    if (!n) return 0;
    const item* i = reinterpret_cast<const item*>(n);
    EXPECT_EQ(n->parent, parent ? parent : n);
    u64 mask = depth ? ~u64(0) << (64 - depth) : 0;
    EXPECT_EQ(key_of(i) & mask, prefix & mask) << "radix placement at depth " << depth;
    for (const pstree_node* c : {n->left, n->right}) {
        if (c) {
            EXPECT_LE(reinterpret_cast<const item*>(c)->last, i->last) << "heap order";
        }
    }
    u64 bit = depth < 64 ? u64(1) << (63 - depth) : 0;
    return 1 + check(n->left, n, depth + 1, prefix & ~bit) + check(n->right, n, depth + 1, prefix | bit);
}

TEST(pstree, random_inserts_removals_and_queries_match_a_plain_list) {
    std::mt19937 rng(7);
    std::vector<item> items(400);
    pstree_root root{nullptr};
    std::set<u64> keys;
    for (int step = 0; step < 6000; step++) {
        item& it = items[rng() % items.size()];
        if (it.in_tree) {
            pstree_remove(&root, &it.node, item_keys);
            it.in_tree = false;
            keys.erase(key_of(&it));
        } else {
            // Small ranges and a few huge indexes, so keys share long prefixes and differ late.
            u32 a = rng() % 4 == 0 ? 0xfffffff0u - rng() % 64 : rng() % 200;
            u32 len = rng() % 40;
            it.first = a;
            it.last = a + len < a ? 0xffffffffu : a + len;
            if (keys.count(key_of(&it))) continue;  // equal intervals are the caller's to keep aside
            ASSERT_EQ(pstree_insert(&root, &it.node, item_keys), &it.node);
            it.in_tree = true;
            keys.insert(key_of(&it));
        }
        if (step % 50) continue;
        ASSERT_EQ(check(root.node, nullptr, 0, root.node ? key_of(reinterpret_cast<item*>(root.node)) : 0),
                  int(keys.size()));
        u32 f = rng() % 2 ? rng() % 260 : 0xffffffc0u + rng() % 64, l = f + rng() % 50;
        if (l < f) l = 0xffffffffu;
        std::multiset<const item*> want, got;
        for (const item& x : items)
            if (x.in_tree && x.first <= l && x.last >= f) want.insert(&x);
        for (pstree_node* n = nullptr; (n = pstree_iter_next(&root, n, f, l, item_keys));)
            got.insert(reinterpret_cast<const item*>(n));
        ASSERT_EQ(got, want) << "window " << f << ".." << l << " step " << step;
    }
}

TEST(pstree, an_equal_interval_returns_the_node_already_there) {
    item a{{}, 3, 9, false}, b{{}, 3, 9, false};
    pstree_root root{nullptr};
    EXPECT_EQ(pstree_insert(&root, &a.node, item_keys), &a.node);
    EXPECT_EQ(pstree_insert(&root, &b.node, item_keys), &a.node);
    EXPECT_EQ(pstree_iter_next(&root, nullptr, 10, 20, item_keys), nullptr);
    EXPECT_EQ(pstree_iter_next(&root, nullptr, 9, 9, item_keys), &a.node);
    pstree_remove(&root, &a.node, item_keys);
    EXPECT_EQ(root.node, nullptr);
}

}  // namespace
}  // namespace kern
