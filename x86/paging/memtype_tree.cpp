// The interval tree of memory-type reservations: a red-black tree by start whose nodes also
// keep the largest end below them, so the lowest reservation overlapping a range is found by
// one descent. The shared tree code knows nothing of the extra field, so after every insert
// or erase the field is refreshed along the path from the deepest changed node to the root,
// together with the children (and grandchildren) of that path: rebalancing only moves nodes
// within that neighbourhood.
#include "base/log.h"
#include "core/process/task_record.h"
#include "x86/paging/memtype.h"

namespace kern {

spinlock memtype_tree_lock = SPINLOCK_INIT("memtype_tree_lock");
rbtree_root memtype_tree_root = KERN_RBTREE_ROOT;

namespace {

memtype_record* rec_of(rbtree_node* n) { return n ? rbtree_entry(n, memtype_record, node) : nullptr; }

void refresh(rbtree_node* n) {
    if (!n) return;
    memtype_record* r = rec_of(n);
    u64 e = r->end;
    if (n->left && rec_of(n->left)->subtree_end > e) e = rec_of(n->left)->subtree_end;
    if (n->right && rec_of(n->right)->subtree_end > e) e = rec_of(n->right)->subtree_end;
    r->subtree_end = e;
}

void refresh_around(rbtree_node* n) {
    if (!n) return;
    for (rbtree_node* c : {n->left, n->right})
        if (c) {
            refresh(c->left);
            refresh(c->right);
            refresh(c);
        }
    refresh(n);
}

void refresh_to_root(rbtree_node* n) {
    for (; n; n = rbtree_parent(n)) refresh_around(n);
}

bool overlaps(const memtype_record* r, u64 start, u64 end) { return r->start < end && r->end > start; }

void report_conflict(u64 start, u64 end, u32 a, u32 b) {
    task_record* t = current_task();
    log_printf(KERN_INFO "memtype: %s:%d conflicting types for %#llx-%#llx: %s and %s\n", t ? t->command_name : "?",
               t ? t->id_number : 0, start, end, memtype_name(a), memtype_name(b));
}

}  // namespace

memtype_record* memtype_tree_lowest_overlap(u64 start, u64 end) {
    rbtree_node* n = memtype_tree_root.node;
    while (n) {
        if (n->left && rec_of(n->left)->subtree_end > start) {
            n = n->left;
            continue;
        }
        memtype_record* r = rec_of(n);
        if (overlaps(r, start, end)) return r;
        if (start >= r->start) n = n->right;
        else break;
    }
    return nullptr;
}

int memtype_check_insert(memtype_record* rec, u32* out_type) {
    memtype_record* found = memtype_tree_lowest_overlap(rec->start, rec->end);
    if (found) {
        if (!out_type && found->type != rec->type) {
            report_conflict(rec->start, rec->end, rec->type, found->type);
            return -16;
        }
        if (memtype_debug)
            log_printf(KERN_INFO "memtype: overlap with %#llx-%#llx\n", found->start, found->end);
        for (rbtree_node* n = rbtree_next(&found->node); n; n = rbtree_next(n)) {
            memtype_record* r = rec_of(n);
            if (r->start >= rec->end) break;
            if (r->end > rec->start && r->type != found->type) {
                report_conflict(rec->start, rec->end, found->type, r->type);
                return -16;
            }
        }
        rec->type = found->type;
        if (out_type) *out_type = found->type;
    }
    rbtree_node** link = &memtype_tree_root.node;
    rbtree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        link = rec->start <= rec_of(parent)->start ? &parent->left : &parent->right;
    }
    rec->subtree_end = rec->end;
    rbtree_link_node(&rec->node, parent, link);
    rbtree_insert_fixup(&rec->node, &memtype_tree_root);
    refresh_to_root(&rec->node);
    return 0;
}

memtype_record* memtype_tree_erase(u64 start, u64 end) {
    memtype_record* r = memtype_tree_lowest_overlap(start, end);
    for (rbtree_node* n = r ? &r->node : nullptr; n; n = rbtree_next(n)) {
        r = rec_of(n);
        if (r->start >= end) break;
        if (r->start != start || r->end != end) continue;
        // The deepest node the erase moves: the successor's parent when it takes this
        // node's place, else the parent of this one.
        rbtree_node* deepest = rbtree_parent(n);
        if (n->left && n->right) {
            rbtree_node* s = rbtree_next(n);
            deepest = rbtree_parent(s) == n ? s : rbtree_parent(s);
        }
        rbtree_erase(n, &memtype_tree_root);
        refresh_to_root(deepest);
        return r;
    }
    return nullptr;
}

memtype_record* memtype_tree_nth(u64 n) {
    rbtree_node* x = rbtree_first(&memtype_tree_root);
    for (; x && n; n--) x = rbtree_next(x);
    return rec_of(x);
}

}  // namespace kern
