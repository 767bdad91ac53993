// Priority search trees: radix placement by the 64-bit key (first << 32 | last), heap order by
// the last index. A node at depth d shares the first d key bits with every node below it, so
// the smallest first index a subtree can hold is its top node's key cut to d bits.
#include "base/lib/pstree.h"

#include "base/log.h"

namespace kern {

namespace {

struct keyed {
    u32 first, last;
    u64 key() const { return (u64(first) << 32) | last; }
};

keyed keys_of(const pstree_node* n, pstree_keys_fn keys) {
    keyed k;
    keys(n, &k.first, &k.last);
    return k;
}

bool bit_of(u64 key, u32 depth) { return (key >> (63 - depth)) & 1; }
u64 high_bits(u32 depth) { return depth ? ~u64(0) << (64 - depth) : 0; }

u32 depth_of(const pstree_node* n) {
    u32 d = 0;
    while (n->parent != n) {
        n = n->parent;
        d++;
    }
    return d;
}

// Whether the subtree whose top is `n`, at depth d, may hold an interval overlapping the window.
bool subtree_may_overlap(const pstree_node* n, u32 d, u32 first, u32 last, pstree_keys_fn keys) {
    keyed k = keys_of(n, keys);
    if (k.last < first) return false;  // nothing below ends later
    return u32((k.key() & high_bits(d)) >> 32) <= last;
}

bool overlaps(const pstree_node* n, u32 first, u32 last, pstree_keys_fn keys) {
    keyed k = keys_of(n, keys);
    return k.first <= last && k.last >= first;
}

void link_at(pstree_root* root, pstree_node** link, pstree_node* parent, pstree_node* n) {
    *link = n;
    n->parent = parent ? parent : n;
    (void)root;
}

}  // namespace

pstree_node* pstree_insert(pstree_root* root, pstree_node* node, pstree_keys_fn keys) {
    u64 k = keys_of(node, keys).key();
    // An equal interval lies on the path of its key bits.
    u32 d = 0;
    for (pstree_node* c = root->node; c; c = bit_of(k, d++) ? c->right : c->left)
        if (keys_of(c, keys).key() == k) return c;

    node->left = node->right = nullptr;
    pstree_node** link = &root->node;
    pstree_node* parent = nullptr;
    pstree_node* x = node;
    d = 0;
    for (;;) {
        pstree_node* cur = *link;
        if (!cur) {
            x->left = x->right = nullptr;
            link_at(root, link, parent, x);
            return node;
        }
        keyed kx = keys_of(x, keys);
        if (kx.last > keys_of(cur, keys).last) {
            // x takes cur's place; cur goes on down from there.
            x->left = cur->left;
            x->right = cur->right;
            if (x->left) x->left->parent = x;
            if (x->right) x->right->parent = x;
            link_at(root, link, parent, x);
            parent = x;
            x = cur;
            kx = keys_of(x, keys);
        } else {
            parent = cur;
        }
        if (d >= 64) panic_halt("priority search tree: two equal keys");
        link = bit_of(kx.key(), d) ? &parent->right : &parent->left;
        d++;
    }
}

void pstree_remove(pstree_root* root, pstree_node* node, pstree_keys_fn keys) {
    pstree_node* parent = node->parent == node ? nullptr : node->parent;
    pstree_node** link = !parent ? &root->node : (parent->left == node ? &parent->left : &parent->right);
    pstree_node* l = node->left;
    pstree_node* r = node->right;
    // Fill the hole with the child that ends later, then the hole it leaves, and so on down.
    for (;;) {
        pstree_node* c;
        if (!l)
            c = r;
        else if (!r)
            c = l;
        else
            c = keys_of(l, keys).last >= keys_of(r, keys).last ? l : r;
        if (!c) {
            *link = nullptr;
            break;
        }
        pstree_node* cl = c->left;
        pstree_node* cr = c->right;
        link_at(root, link, parent, c);
        if (c == l) {
            c->right = r;
            if (r) r->parent = c;
            link = &c->left;
        } else {
            c->left = l;
            if (l) l->parent = c;
            link = &c->right;
        }
        parent = c;
        l = cl;
        r = cr;
    }
    node->left = node->right = nullptr;
    node->parent = nullptr;
}

pstree_node* pstree_iter_next(pstree_root* root, pstree_node* prev, u32 first, u32 last, pstree_keys_fn keys) {
    pstree_node* n;
    u32 d;
    if (!prev) {
        n = root->node;
        if (!n || !subtree_may_overlap(n, 0, first, last, keys)) return nullptr;
        d = 0;
        if (overlaps(n, first, last, keys)) return n;
    } else {
        n = prev;
        d = depth_of(n);
    }
    // Preorder from n: itself (done), its left subtree, its right subtree, then up.
    for (;;) {
        if (n->left && subtree_may_overlap(n->left, d + 1, first, last, keys)) {
            n = n->left;
            d++;
        } else if (n->right && subtree_may_overlap(n->right, d + 1, first, last, keys)) {
            n = n->right;
            d++;
        } else {
            // Climb to the nearest ancestor whose right subtree is still to be walked.
            for (;;) {
                if (n->parent == n) return nullptr;
                pstree_node* p = n->parent;
                d--;
                if (p->left == n && p->right && subtree_may_overlap(p->right, d + 1, first, last, keys)) {
                    n = p->right;
                    d++;
                    break;
                }
                n = p;
            }
        }
        if (overlaps(n, first, last, keys)) return n;
    }
}

}  // namespace kern
