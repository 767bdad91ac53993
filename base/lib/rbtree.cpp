// Red-black tree rebalancing. Invariants: the root is black, a red node has no red child, and
// every path from a node down to a leaf crosses the same number of black nodes.
#include "base/lib/rbtree.h"

namespace kern {

namespace {

// The parent pointer and the colour share one word, with the colour in bit 0. The pointer is OR-ed
// in unmasked, so nodes must sit at even addresses or the parent would corrupt the colour.
inline void set_parent(rbtree_node* n, rbtree_node* p) {
    n->parent_colour = (n->parent_colour & 1) | reinterpret_cast<uptr>(p);
}
// Overwrites both halves of the word, so nothing of the old parent or colour survives.
inline void set_parent_colour(rbtree_node* n, rbtree_node* p, uptr colour) {
    n->parent_colour = reinterpret_cast<uptr>(p) | colour;
}
inline void set_black(rbtree_node* n) { n->parent_colour |= 1; }
inline void set_red(rbtree_node* n) { n->parent_colour &= ~uptr(1); }
inline uptr colour_of(const rbtree_node* n) { return n->parent_colour & 1; }
inline bool is_black_or_null(const rbtree_node* n) { return !n || rbtree_is_black(n); }

// Makes `to` take `from`'s place below `parent`.
inline void change_child(rbtree_node* from, rbtree_node* to, rbtree_node* parent, rbtree_root* root) {
    // A null parent means `from` was the root. `to` may be null when a leaf is erased, and its own
    // parent link is left for the caller to set.
    if (!parent)
        root->node = to;
    else if (parent->left == from)
        parent->left = to;
    else
        parent->right = to;
}

// Left rotation: x's right child y takes x's place, y's left subtree b moves under x.
//      x                y
//     / .              / .
//    a   y    ==>     x   c
//       / .          / .
//      b   c        a   b
void rotate_left(rbtree_node* x, rbtree_root* root) {
    // y must exist, since it is dereferenced at once. Colours stay with their nodes, so callers
    // recolour around the rotation.
    rbtree_node* y = x->right;
    rbtree_node* parent = rbtree_parent(x);
    x->right = y->left;
    if (y->left)
        set_parent(y->left, x);
    y->left = x;
    set_parent(y, parent);
    change_child(x, y, parent, root);
    set_parent(x, y);
}

// Mirror image of rotate_left, and its inverse: rotating x right and then its old left child left
// restores the shape. Needs a left child.
void rotate_right(rbtree_node* x, rbtree_root* root) {
    rbtree_node* y = x->left;
    rbtree_node* parent = rbtree_parent(x);
    x->left = y->right;
    if (y->right)
        set_parent(y->right, x);
    y->right = x;
    set_parent(y, parent);
    change_child(x, y, parent, root);
    set_parent(x, y);
}

// Restores the black height after a black node was removed above `node` (which may be null)
// under `parent`.
void erase_fixup(rbtree_node* node, rbtree_node* parent, rbtree_root* root) {
    // Paths through `node` are one black short. A red node ends the loop, because painting it
    // black below supplies the missing one. In an emptied tree both sides are null and the loop
    // does not run.
    while (node != root->node && is_black_or_null(node)) {
        if (node == parent->left) {
            // The sibling cannot be null: its side has at least one more black node than the short
            // side.
            rbtree_node* sib = parent->right;
            // A red sibling is rotated above the parent, which turns red. The new sibling is a
            // former child of the red one, hence black, and the cases below apply.
            if (rbtree_is_red(sib)) {
                set_black(sib);
                set_red(parent);
                rotate_left(parent, root);
                sib = parent->right;
            }
            // With no red nephew, reddening the sibling makes both sides equally short, so the
            // deficit moves up to the parent.
            if (is_black_or_null(sib->left) && is_black_or_null(sib->right)) {
                set_red(sib);
                node = parent;
                parent = rbtree_parent(node);
            } else {
                // Only the near nephew is red. Rotating it above the sibling puts a red node on
                // the far side, which the final rotation needs.
                if (is_black_or_null(sib->right)) {
                    set_black(sib->left);
                    set_red(sib);
                    rotate_right(sib, root);
                    sib = parent->right;
                }
                // The sibling takes over the parent's place and colour. The parent, now black,
                // adds the missing black on the short side, and the blackened far nephew makes up
                // for the sibling on the other.
                set_parent_colour(sib, rbtree_parent(sib), colour_of(parent));
                set_black(parent);
                set_black(sib->right);
                rotate_left(parent, root);
                node = root->node;
                break;
            }
        } else {
            // The same cases with left and right exchanged.
            rbtree_node* sib = parent->left;
            if (rbtree_is_red(sib)) {
                set_black(sib);
                set_red(parent);
                rotate_right(parent, root);
                sib = parent->left;
            }
            if (is_black_or_null(sib->left) && is_black_or_null(sib->right)) {
                set_red(sib);
                node = parent;
                parent = rbtree_parent(node);
            } else {
                if (is_black_or_null(sib->left)) {
                    set_black(sib->right);
                    set_red(sib);
                    rotate_left(sib, root);
                    sib = parent->left;
                }
                set_parent_colour(sib, rbtree_parent(sib), colour_of(parent));
                set_black(parent);
                set_black(sib->left);
                rotate_right(parent, root);
                node = root->node;
                break;
            }
        }
    }
    if (node)
        set_black(node);
}

}  // namespace

// The caller has already linked `node` as a red leaf, so black counts are intact and only a red
// parent can be wrong.
void rbtree_insert_fixup(rbtree_node* node, rbtree_root* root) {
    rbtree_node* parent;
    while ((parent = rbtree_parent(node)) && rbtree_is_red(parent)) {
        rbtree_node* gparent = rbtree_parent(parent);  // exists: a red node is never the root
        if (parent == gparent->left) {
            rbtree_node* uncle = gparent->right;
            // Red uncle: with 10 over 5 and 15, adding 1 blackens 5 and 15 and reddens 10. Black
            // counts hold, but 10 may now clash with its own parent, so the check resumes there.
            if (uncle && rbtree_is_red(uncle)) {
                set_black(uncle);
                set_black(parent);
                set_red(gparent);
                node = gparent;
                continue;
            }
            // An inner grandchild is first turned outward: for 10, 5, 7 the rotation puts 7 above
            // 5, and the next one leaves 7 over 5 and 10.
            if (parent->right == node) {
                rotate_left(parent, root);
                node = parent;
                parent = rbtree_parent(node);
            }
            set_black(parent);
            set_red(gparent);
            rotate_right(gparent, root);
        } else {
            rbtree_node* uncle = gparent->left;
            if (uncle && rbtree_is_red(uncle)) {
                set_black(uncle);
                set_black(parent);
                set_red(gparent);
                node = gparent;
                continue;
            }
            if (parent->left == node) {
                rotate_right(parent, root);
                node = parent;
                parent = rbtree_parent(node);
            }
            set_black(parent);
            set_red(gparent);
            rotate_left(gparent, root);
        }
    }
    // Covers a first node inserted red and a root reddened by the recolouring; blackening it
    // lengthens every path equally.
    set_black(root->node);
}

void rbtree_erase(rbtree_node* node, rbtree_root* root) {
    rbtree_node* child;
    rbtree_node* parent;
    uptr colour;

    if (node->left && node->right) {
        // Two children: the in-order successor (leftmost of the right subtree) takes the
        // node's place and colour; the fix-up starts where the successor was.
        rbtree_node* succ = node->right;
        while (succ->left)
            succ = succ->left;
        change_child(node, succ, rbtree_parent(node), root);
        child = succ->right;
        parent = rbtree_parent(succ);
        // The colour lost from the tree is the successor's, since the successor takes on the
        // node's colour further down.
        colour = colour_of(succ);
        // When the successor is the node's direct right child, it keeps its own right subtree and
        // becomes the parent where fixing starts.
        if (parent == node) {
            parent = succ;
        } else {
            if (child)
                set_parent(child, parent);
            parent->left = child;
            succ->right = node->right;
            set_parent(node->right, succ);
        }
        succ->parent_colour = node->parent_colour;
        succ->left = node->left;
        set_parent(node->left, succ);
    } else {
        // At most one child here, and it may be null, which is why the parent is passed to the
        // fix-up separately.
        child = node->left ? node->left : node->right;
        parent = rbtree_parent(node);
        colour = colour_of(node);
        if (child)
            set_parent(child, parent);
        change_child(node, child, parent, root);
    }
    // Removing a red node changes no black count and needs no repair.
    if (colour == rbtree_black)
        erase_fixup(child, parent, root);
}

// No rebalancing or comparison happens, so the replacement must sort exactly where the victim did.
// The victim keeps its stale links.
void rbtree_replace_node(rbtree_node* victim, rbtree_node* replacement, rbtree_root* root) {
    rbtree_node* parent = rbtree_parent(victim);
    change_child(victim, replacement, parent, root);
    if (victim->left)
        set_parent(victim->left, replacement);
    if (victim->right)
        set_parent(victim->right, replacement);
    *replacement = *victim;
}

rbtree_node* rbtree_first(const rbtree_root* root) {
    rbtree_node* n = root->node;
    if (!n)
        return nullptr;
    while (n->left)
        n = n->left;
    return n;
}

rbtree_node* rbtree_last(const rbtree_root* root) {
    rbtree_node* n = root->node;
    if (!n)
        return nullptr;
    while (n->right)
        n = n->right;
    return n;
}

// Without a right subtree, climbs until it leaves a left subtree: with 4 over 2 and 2 over 1 and
// 3, the climb from 3 passes 2 and returns 4. From the last node it returns null.
rbtree_node* rbtree_next(const rbtree_node* node) {
    if (node->right) {
        rbtree_node* n = node->right;
        while (n->left)
            n = n->left;
        return n;
    }
    rbtree_node* parent;
    while ((parent = rbtree_parent(node)) && node == parent->right)
        node = parent;
    return parent;
}

rbtree_node* rbtree_prev(const rbtree_node* node) {
    if (node->left) {
        rbtree_node* n = node->left;
        while (n->right)
            n = n->right;
        return n;
    }
    rbtree_node* parent;
    while ((parent = rbtree_parent(node)) && node == parent->left)
        node = parent;
    return parent;
}

}  // namespace kern
