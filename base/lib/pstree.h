#pragma once
// Priority search trees of closed intervals [first, last] of 32-bit indexes, with the nodes
// embedded in their owners. A node is placed by the bits of its 64-bit key (first, last) from
// the top, one bit per level (radix order), and no node has a larger last index than its parent
// (heap order). A query for the intervals that overlap a window then skips every subtree whose
// top ends before the window and every subtree whose keys all start after it.
//
//              [2,9]                    key bits choose left (0) or right (1)
//             /     \                   last indexes shrink downwards
//         [0,5]     [7,8]
//
// Equal intervals are not kept twice: insertion returns the node already there, and the caller
// keeps the newcomer beside it.
#include "base/types.h"

namespace kern {

struct pstree_node {
    pstree_node* left;
    pstree_node* right;
    pstree_node* parent;  // itself for the root
};

struct pstree_root {
    pstree_node* node;
};

using pstree_keys_fn = void (*)(const pstree_node* node, u32* first, u32* last);

// The node inserted, or the node that already holds the same interval (nothing inserted).
pstree_node* pstree_insert(pstree_root* root, pstree_node* node, pstree_keys_fn keys);
void pstree_remove(pstree_root* root, pstree_node* node, pstree_keys_fn keys);
// The next node after `prev` (null: the first) in the tree's walk order whose interval
// overlaps [first, last]; null when there is none.
pstree_node* pstree_iter_next(pstree_root* root, pstree_node* prev, u32 first, u32 last, pstree_keys_fn keys);

}  // namespace kern
