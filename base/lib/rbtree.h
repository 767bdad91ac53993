#pragma once
// Red-black trees with the nodes embedded in their owners. The caller searches for the leaf
// position itself (it knows the key), links the node there with rbtree_link_node and then calls
// rbtree_insert_fixup to rebalance:
//
//   rbtree_node** link = &root->node; rbtree_node* parent = nullptr;
//   while (*link) { parent = *link; link = key < key_of(parent) ? &parent->left : &parent->right; }
//   rbtree_link_node(node, parent, link); rbtree_insert_fixup(node, root);
//
// The colour is kept in bit 0 of the parent word (0 red, 1 black); nodes are 4-byte aligned.
#include "base/types.h"

namespace kern {

struct rbtree_node {
    uptr parent_colour;
    rbtree_node* right;
    rbtree_node* left;
};
static_assert(sizeof(rbtree_node) == 3 * sizeof(void*));

struct rbtree_root {
    rbtree_node* node;
};

#define KERN_RBTREE_ROOT {nullptr}

constexpr uptr rbtree_red = 0;
constexpr uptr rbtree_black = 1;

inline rbtree_node* rbtree_parent(const rbtree_node* n) { return reinterpret_cast<rbtree_node*>(n->parent_colour & ~uptr(3)); }
inline bool rbtree_is_black(const rbtree_node* n) { return n->parent_colour & 1; }
inline bool rbtree_is_red(const rbtree_node* n) { return !rbtree_is_black(n); }
inline bool rbtree_empty(const rbtree_root* r) { return r->node == nullptr; }

// A node that is in no tree points at itself (rbtree_clear_node marks one so).
inline void rbtree_clear_node(rbtree_node* n) { n->parent_colour = reinterpret_cast<uptr>(n); }
inline bool rbtree_node_is_clear(const rbtree_node* n) { return n->parent_colour == reinterpret_cast<uptr>(n); }

// Puts a red leaf at *link below parent (null parent: link is &root->node).
inline void rbtree_link_node(rbtree_node* node, rbtree_node* parent, rbtree_node** link) {
    node->parent_colour = reinterpret_cast<uptr>(parent);  // red
    node->left = node->right = nullptr;
    *link = node;
}

void rbtree_insert_fixup(rbtree_node* node, rbtree_root* root);
void rbtree_erase(rbtree_node* node, rbtree_root* root);
// Puts `replacement` where `victim` is, with its colour and children, without rebalancing.
void rbtree_replace_node(rbtree_node* victim, rbtree_node* replacement, rbtree_root* root);

rbtree_node* rbtree_first(const rbtree_root* root);
rbtree_node* rbtree_last(const rbtree_root* root);
rbtree_node* rbtree_next(const rbtree_node* node);
rbtree_node* rbtree_prev(const rbtree_node* node);

}  // namespace kern

#define rbtree_entry(ptr, type, member) \
    reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))
