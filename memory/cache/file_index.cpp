// The file mapping's index of regions: a priority search tree of page intervals
// [offset, offset + pages - 1]. Regions with the same interval share one place: the first is
// the tree member, the others are its siblings (see region_index_node).
#include "memory/cache/file_index.h"

#include "memory/space/address_space.h"
#include "memory/space/mm_assert.h"
#include "memory/cache/page_cache.h"
#include "vfs/files/open_file.h"

namespace kern {

namespace {

// Null passes through, so the end of a tree walk comes out as a null region.
region_record* of_tree(pstree_node* n) { return n ? container_of(n, region_record, index_node.tree) : nullptr; }
region_record* of_link(list_node* n) { return container_of(n, region_record, index_node.list.link); }
pstree_root* tree_of(region_index_root* root) { return reinterpret_cast<pstree_root*>(&root->root); }

// The interval is inclusive: page_offset 16 with 4 pages gives 16 to 19. Keys are computed from
// the region at each call, not stored in the node, so a region's offset or length must not change
// while it is in the tree.
void region_keys(const pstree_node* n, u32* first, u32* last) {
    const auto* r = reinterpret_cast<const region_record*>(reinterpret_cast<const char*>(n) -
                                                           offsetof(region_record, index_node.tree));
    *first = r->page_offset;
    *last = r->page_offset + region_pages(r) - 1;
}

// The tree's root is its own parent, which leaves a null parent free to mark siblings and removed
// regions.
bool is_member(const region_record* r) { return r->index_node.tree.parent != nullptr; }

// The member whose siblings include `r` (a sibling).
region_record* member_of(region_record* r) {
    // Siblings form a ring with no separate list head. The first alone has a non-null head, which
    // points back to the member, so the walk goes forward until it meets that one.
    region_record* s = r;
    while (!s->index_node.head) s = of_link(s->index_node.list.link.next);
    return s->index_node.head;
}

// Takes the first sibling off the member's list; the next one (if any) becomes the first.
region_record* first_sibling_take(region_record* member) {
    region_record* first = member->index_node.head;
    list_node* next = first->index_node.list.link.next;
    // Linked to itself, it was the only sibling.
    if (next == &first->index_node.list.link) {
        member->index_node.head = nullptr;
    } else {
        region_record* n = of_link(next);
        list_del(&first->index_node.list.link);
        n->index_node.head = member;
        member->index_node.head = n;
    }
    first->index_node.head = nullptr;
    return first;
}

}  // namespace

void mapping_index_add_sibling(region_record* r, region_record* old) {
    mm_assert(old->page_offset == r->page_offset && region_pages(old) == region_pages(r));
    // The null parent is what makes is_member() answer no for r.
    r->index_node.list.parent = nullptr;
    r->index_node.head = nullptr;
    // Beside a sibling, neither the member nor the first sibling changes, so the member need not
    // be looked up.
    if (!is_member(old)) {
        list_add(&r->index_node.list.link, &old->index_node.list.link);
        return;
    }
    region_record* first = old->index_node.head;
    if (first) {
        // In a ring, the place just before the first sibling is the end.
        list_add_tail(&r->index_node.list.link, &first->index_node.list.link);
    } else {
        list_init(&r->index_node.list.link);
        old->index_node.head = r;
        r->index_node.head = old;
    }
}

void mapping_index_insert(region_record* r, region_index_root* root) {
    r->index_node.tree.left = r->index_node.tree.right = nullptr;
    r->index_node.head = nullptr;
    // The insertion returns r's own node when it went in, or the node already holding the same
    // interval, which then takes r as a sibling.
    pstree_node* at = pstree_insert(tree_of(root), &r->index_node.tree, region_keys);
    if (at != &r->index_node.tree) mapping_index_add_sibling(r, of_tree(at));
}

void mapping_index_remove(region_record* r, region_index_root* root) {
    if (!is_member(r)) {
        region_record* member = member_of(r);
        // The member points at its first sibling, so taking that one off must also move the
        // member's head to the next.
        if (member->index_node.head == r) {
            first_sibling_take(member);
        } else {
            list_del(&r->index_node.list.link);
        }
        r->index_node.head = nullptr;
        return;
    }
    if (!r->index_node.head) {
        pstree_remove(tree_of(root), &r->index_node.tree, region_keys);
        r->index_node.tree.parent = nullptr;
        return;
    }
    // The first sibling takes the member's place in the tree, keeping the other siblings.
    region_record* s = first_sibling_take(r);
    // The take has already moved r's head on to the next sibling, or to null. With siblings A and
    // B, A replaces r and B becomes A's first sibling.
    s->index_node.head = r->index_node.head;
    if (region_record* h = s->index_node.head) h->index_node.head = s;
    pstree_node* t = &r->index_node.tree;
    pstree_node* n = &s->index_node.tree;
    // Both regions have the same interval, so the node is swapped in place and the tree's order
    // holds without a new insertion.
    n->left = t->left;
    n->right = t->right;
    if (n->left) n->left->parent = n;
    if (n->right) n->right->parent = n;
    // A root has no parent link to redirect: the new one must point to itself, and the tree's root
    // pointer must follow.
    if (t->parent == t) {
        n->parent = n;
        tree_of(root)->node = n;
    } else {
        n->parent = t->parent;
        if (t->parent->left == t)
            t->parent->left = n;
        else
            t->parent->right = n;
    }
    r->index_node.head = nullptr;
    r->index_node.tree.parent = nullptr;
}

// Yields a member, then its siblings in ring order, then the next overlapping member: M, A, B, and
// after B the ring is back at A, so the walk resumes from M. Siblings need no overlap test because
// they share M's interval. The region passed in must still be in the index.
region_record* mapping_index_next(region_index_root* root, region_record* r, u32 first, u32 last) {
    pstree_node* from;
    if (!r) {
        from = nullptr;
    } else if (is_member(r)) {
        if (region_record* s = r->index_node.head) return s;
        from = &r->index_node.tree;
    } else {
        region_record* member = member_of(r);
        region_record* n = of_link(r->index_node.list.link.next);
        if (n != member->index_node.head) return n;  // not yet back at the first sibling
        from = &member->index_node.tree;
    }
    return of_tree(pstree_iter_next(tree_of(root), from, first, last, region_keys));
}

void region_file_index_link(region_record* r) {
    open_file* f = r->file;
    if (!f) return;
    file_mapping_record* m = f->mapping;
    // Unlinking tests the same flags to lower this count and to choose between list and tree, so
    // rf_shared and rf_nonlinear must not change while the region is linked.
    if (r->flags & rf_shared) m->writable_region_count++;
    if (r->flags & rf_nonlinear) {
        r->index_node.list.parent = nullptr;
        r->index_node.head = nullptr;
        list_add_tail(&r->index_node.list.link, &m->nonlinear_regions);
    } else {
        mapping_index_insert(r, &m->region_index);
    }
}

// The mapping comes from the caller; r->file is not read here.
void region_file_index_unlink_locked(region_record* r, file_mapping_record* m) {
    if (r->flags & rf_shared) m->writable_region_count--;
    if (r->flags & rf_nonlinear)
        list_del_init(&r->index_node.list.link);
    else
        mapping_index_remove(r, &m->region_index);
}

void region_file_index_unlink(region_record* r) {
    if (!r->file) return;
    file_mapping_record* m = r->file->mapping;
    // The mutex is taken here, so the caller must not already hold it.
    mutex_acquire(&m->region_mutex);
    region_file_index_unlink_locked(r, m);
    mutex_release(&m->region_mutex);
}

}  // namespace kern
