// The kernel's red-black tree beside std::map for the same keys: building and tearing down a
// tree, and lookups in a built one.
#include "base/lib/rbtree.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace {

using kern::rbtree_node;
using kern::rbtree_root;

// Measures an intrusive red-black tree against std::map on identical key sequences. The tree's
// nodes sit inside items held in a vector, so its rows allocate nothing while timed, whereas the
// map's insertion row also pays for its node allocations. Fixed shuffle seeds give both containers
// the same insertion and lookup orders.
struct item {
    unsigned key;
    rbtree_node node;
};

// The multiplier is odd, so the products stay distinct after truncation to 32 bits: i = 1 gives
// 2654435761, i = 2 wraps to 1013904226.
std::vector<unsigned> keys_for(size_t n) {
    std::vector<unsigned> k(n);
    for (size_t i = 0; i < n; ++i) k[i] = unsigned(i * 2654435761u);
    std::shuffle(k.begin(), k.end(), std::mt19937(42));
    return k;
}

void tree_insert(rbtree_root* root, item* it) {
    // Walks by the address of the child slot, so an empty tree needs no special case: link stays
    // at the root slot and parent stays null.
    rbtree_node** link = &root->node;
    rbtree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        link = it->key < rbtree_entry(parent, item, node)->key ? &parent->left : &parent->right;
    }
    // The node must hang in its slot before the fixup, which rebalances upwards from it.
    kern::rbtree_link_node(&it->node, parent, link);
    kern::rbtree_insert_fixup(&it->node, root);
}

item* tree_find(const rbtree_root* root, unsigned key) {
    rbtree_node* n = root->node;
    while (n) {
        item* it = rbtree_entry(n, item, node);
        if (key < it->key) n = n->left;
        else if (key > it->key) n = n->right;
        else return it;
    }
    return nullptr;
}

void BM_rbtree_insert_erase(benchmark::State& state) {
    auto keys = keys_for(size_t(state.range(0)));
    // Sized once up front: the tree points into these elements, so the vector must not reallocate
    // while they are linked.
    std::vector<item> items(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) items[i].key = keys[i];
    for (auto _ : state) {
        rbtree_root root = KERN_RBTREE_ROOT;
        for (auto& it : items) tree_insert(&root, &it);
        // Erasing every node empties the tree, which lets the next round link the same items
        // again.
        for (auto& it : items) kern::rbtree_erase(&it.node, &root);
        benchmark::DoNotOptimize(root.node);
    }
    // One item is a key's insertion and erasure together.
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_std_map_insert_erase(benchmark::State& state) {
    auto keys = keys_for(size_t(state.range(0)));
    for (auto _ : state) {
        std::map<unsigned, int> m;
        for (unsigned k : keys) m.emplace(k, 0);
        for (unsigned k : keys) m.erase(k);
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_rbtree_lookup(benchmark::State& state) {
    auto keys = keys_for(size_t(state.range(0)));
    std::vector<item> items(keys.size());
    rbtree_root root = KERN_RBTREE_ROOT;
    for (size_t i = 0; i < keys.size(); ++i) {
        items[i].key = keys[i];
        tree_insert(&root, &items[i]);
    }
    // A second seed keeps lookups from following insertion order, which is also the items' order
    // in memory.
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    for (auto _ : state)
        for (unsigned k : keys) benchmark::DoNotOptimize(tree_find(&root, k));
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_std_map_lookup(benchmark::State& state) {
    auto keys = keys_for(size_t(state.range(0)));
    std::map<unsigned, int> m;
    for (unsigned k : keys) m.emplace(k, 0);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    for (auto _ : state)
        for (unsigned k : keys) benchmark::DoNotOptimize(m.find(k));
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_rbtree_insert_erase)->Arg(64)->Arg(1024)->Arg(16384)->Arg(262144);
BENCHMARK(BM_std_map_insert_erase)->Arg(64)->Arg(1024)->Arg(16384)->Arg(262144);
BENCHMARK(BM_rbtree_lookup)->Arg(64)->Arg(1024)->Arg(16384)->Arg(262144);
BENCHMARK(BM_std_map_lookup)->Arg(64)->Arg(1024)->Arg(16384)->Arg(262144);
