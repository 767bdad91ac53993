// Red-black trees against std::multimap, with the colour invariants checked after each batch.
#include "base/lib/rbtree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace kern {
namespace {

struct item {
    int key;
    int serial;
    rbtree_node node;
};

item* of(rbtree_node* n) { return rbtree_entry(n, item, node); }

// Equal keys go right, so in-order equals insertion order among equals.
void insert(rbtree_root* root, item* it) {
    // link is the address of the pointer to fill, either the root's or a child slot. An empty tree
    // therefore needs no case of its own: the loop is skipped and parent stays null.
    rbtree_node** link = &root->node;
    rbtree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        link = it->key < of(parent)->key ? &parent->left : &parent->right;
    }
    // The node has to hang in its slot before the fixup, which recolours and rotates around its
    // place in the tree.
    rbtree_link_node(&it->node, parent, link);
    rbtree_insert_fixup(&it->node, root);
}

// Black height of the subtree, or -1 on a broken rule.
int check(const rbtree_node* n, const rbtree_node* parent) {
    // A missing child counts as height 1, so an empty tree passes verify's test for a result above
    // 0.
    if (!n)
        return 1;
    // Catches a rotation that moved a child but left its parent link pointing at the old place.
    if (rbtree_parent(n) != parent)
        return -1;
    if (rbtree_is_red(n) && ((n->left && rbtree_is_red(n->left)) || (n->right && rbtree_is_red(n->right))))
        return -1;
    int l = check(n->left, n), r = check(n->right, n);
    // The failure tests must come before the sum: two broken sides are equal at -1, and a black
    // node above them would turn that into 0.
    if (l < 0 || r < 0 || l != r)
        return -1;
    return l + rbtree_is_black(n);
}

// Walks the tree forwards and backwards beside the reference. A multimap keeps equal keys in
// insertion order, so comparing serials also proves the order among duplicates. A failed ASSERT
// returns from this helper only, so a caller that loops has to look at HasFatalFailure.
void verify(const rbtree_root* root, const std::multimap<int, int>& ref) {
    ASSERT_TRUE(!root->node || rbtree_is_black(root->node)) << "red root";
    ASSERT_GT(check(root->node, nullptr), 0) << "red-red or unequal black heights";
    auto it = ref.begin();
    for (rbtree_node* n = rbtree_first(root); n; n = rbtree_next(n), ++it) {
        ASSERT_NE(it, ref.end());
        ASSERT_EQ(of(n)->key, it->first);
        ASSERT_EQ(of(n)->serial, it->second);
    }
    ASSERT_EQ(it, ref.end());
    auto rit = ref.rbegin();
    for (rbtree_node* n = rbtree_last(root); n; n = rbtree_prev(n), ++rit) {
        ASSERT_NE(rit, ref.rend());
        ASSERT_EQ(of(n)->serial, rit->second);
    }
    ASSERT_EQ(rit, ref.rend());
}

TEST(Rbtree, Empty) {
    rbtree_root root = KERN_RBTREE_ROOT;
    EXPECT_EQ(rbtree_first(&root), nullptr);
    EXPECT_EQ(rbtree_last(&root), nullptr);
    EXPECT_TRUE(rbtree_empty(&root));
}

TEST(Rbtree, RandomInsertEraseAgainstMultimap) {
    std::mt19937 rng(7);
    constexpr int n = 4000;
    // Sized once and never grown, because the tree links nodes by address and a reallocation would
    // leave those links dangling.
    std::vector<item> items(n);
    std::vector<int> in_tree;  // indexes of items in the tree
    std::multimap<int, int> ref;
    rbtree_root root = KERN_RBTREE_ROOT;
    int serial = 0, next_free = 0;
    std::vector<int> free_items;
    for (int batch = 0; batch < 40; ++batch) {
        for (int op = 0; op < 200; ++op) {
            // The first 20 batches insert about 70% of the time, a gain near 80 items a batch; the
            // later ones insert 35% and lose about 60, so the tree is tested both growing and
            // shrinking.
            bool do_insert = in_tree.empty() || (rng() % 100) < (batch < 20 ? 70 : 35);
            if (do_insert && (next_free < n || !free_items.empty())) {
                int idx = free_items.empty() ? next_free++ : free_items.back();
                if (!free_items.empty() && idx == free_items.back()) free_items.pop_back();
                items[idx].key = int(rng() % 500);  // many duplicates
                items[idx].serial = serial++;
                insert(&root, &items[idx]);
                // With upper_bound as the hint the pair lands after its equals, the same rule
                // insert follows in the tree.
                ref.emplace_hint(ref.upper_bound(items[idx].key), items[idx].key, items[idx].serial);
                in_tree.push_back(idx);
            } else if (!in_tree.empty()) {
                size_t pick = rng() % in_tree.size();
                int idx = in_tree[pick];
                // Overwriting with the last index removes the pick without shifting; the order of
                // in_tree does not matter.
                in_tree[pick] = in_tree.back();
                in_tree.pop_back();
                rbtree_erase(&items[idx].node, &root);
                auto range = ref.equal_range(items[idx].key);
                // Erasing by key would drop all duplicates, so the unique serial picks the one
                // pair. The loop must stop there, since erase invalidates the iterator.
                for (auto it = range.first; it != range.second; ++it)
                    if (it->second == items[idx].serial) { ref.erase(it); break; }
                free_items.push_back(idx);
            }
        }
        verify(&root, ref);
        if (HasFatalFailure()) return;
    }
    // Drain completely.
    while (!in_tree.empty()) {
        rbtree_erase(&items[in_tree.back()].node, &root);
        in_tree.pop_back();
    }
    EXPECT_TRUE(rbtree_empty(&root));
}

TEST(Rbtree, SequentialKeysStayBalanced) {
    // Ascending insertion is the worst case for an unbalanced tree; height must stay O(log n).
    constexpr int n = 1 << 12;
    std::vector<item> items(n);
    rbtree_root root = KERN_RBTREE_ROOT;
    std::multimap<int, int> ref;
    for (int i = 0; i < n; ++i) {
        items[i].key = i;
        items[i].serial = i;
        insert(&root, &items[i]);
        ref.emplace(i, i);
    }
    verify(&root, ref);
    int depth = 0;
    for (rbtree_node* x = root.node; x; x = x->left) ++depth;
    EXPECT_LE(depth, 2 * 13);
    for (int i = 0; i < n; i += 2) {
        rbtree_erase(&items[i].node, &root);
        // Keys are unique in this test, so erasing by key removes just one pair.
        ref.erase(i);
    }
    verify(&root, ref);
}

TEST(Rbtree, ReplaceNodeKeepsShape) {
    std::vector<item> items(10);
    rbtree_root root = KERN_RBTREE_ROOT;
    std::multimap<int, int> ref;
    for (int i = 0; i < 9; ++i) {
        items[i] = {i * 10, i, {}};
        insert(&root, &items[i]);
        ref.emplace(i * 10, i);
    }
    // Carries the key and serial of items[4], because the replacement takes over the position
    // without any comparison of keys.
    items[9] = {40, 4, {}};
    rbtree_replace_node(&items[4].node, &items[9].node, &root);
    verify(&root, ref);
    bool found = false;
    // Both items have the same key and serial, so verify cannot tell them apart; only the node's
    // address shows which one is linked.
    for (rbtree_node* n = rbtree_first(&root); n; n = rbtree_next(n)) found |= n == &items[9].node;
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kern
