#pragma once
// The walk over a predicate tree, without recursion: down the left children, back up
// through the parent links, then down the right, never above the node it started from.
//
//          n        down at n, down at n->left ..., up to n (from_left), down n->right ...,
//        /   \      up to n (from_right), then on to n's parent
//       l     r
#include "trace/event_filter.h"

namespace kern {

enum filter_walk_move { filter_walk_down, filter_walk_from_left, filter_walk_from_right };
// What the callback asks: go on as the move says, go straight back to the parent (skipping
// what is left below), or stop the walk with an error.
enum filter_walk_action { filter_walk_continue, filter_walk_parent, filter_walk_error };

// 0, or -22 when the callback stopped the walk.
template <typename F>
int filter_tree_walk(filter_predicate* preds, filter_predicate* root, F&& cb) {
    filter_predicate* p = root;
    filter_walk_move move = filter_walk_down;
    for (;;) {
        filter_walk_action a = cb(p, move);
        if (a == filter_walk_error) return -einval;
        if (a == filter_walk_continue) {
            if (move == filter_walk_down && p->left != filter_leaf) {
                p = &preds[p->left];
                continue;
            }
            if (move == filter_walk_from_left) {
                p = &preds[p->right];
                move = filter_walk_down;
                continue;
            }
        }
        // Up.
        if (p == root) return 0;
        move = (p->parent & filter_right_child) ? filter_walk_from_right : filter_walk_from_left;
        p = &preds[p->parent & u16(~filter_right_child)];
    }
}

}  // namespace kern
