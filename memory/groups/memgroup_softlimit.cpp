// Soft limits: per zone, a tree of the groups over their soft limit ordered by how far over
// they are. Global reclaim takes pages from the group furthest over first, before it scans
// everyone's lists.
#include "core/process/task_record.h"
#include "memory/groups/memgroup.h"
#include "memory/pages/page_record.h"

namespace kern {

// Slots are picked by zone index. Each tree's lock guards its links and the excess and on_tree
// fields of the records linked for that zone.
memgroup_softlimit_tree memgroup_softlimit_trees[4] = {
    {{nullptr}, SPINLOCK_INIT("memgroup_softlimit_tree.lock")},
    {{nullptr}, SPINLOCK_INIT("memgroup_softlimit_tree.lock")},
    {{nullptr}, SPINLOCK_INIT("memgroup_softlimit_tree.lock")},
    {{nullptr}, SPINLOCK_INIT("memgroup_softlimit_tree.lock")},
};

namespace {
memgroup_zone_record* zone_record_of_node(rbtree_node* n) {
    return reinterpret_cast<memgroup_zone_record*>(reinterpret_cast<char*>(n) - offsetof(memgroup_zone_record, tree_node));
}
constexpr int soft_walk_rounds = 100;
constexpr int soft_largest_tries = 2;
}  // namespace

// Both numbers are read under usage.lock: usage 10M with a soft limit of 8M gives 2M, and usage at
// or below the limit gives 0. It is also called with a tree lock held, so usage.lock must stay the
// inner lock.
u64 memgroup_softlimit_excess(memgroup_record* g) {
    spinlock_irqsave_guard guard(&g->usage.lock);
    u64 soft = u64(g->usage.soft_limit);
    return g->usage.usage > soft ? g->usage.usage - soft : 0;
}

// The caller holds the tree's lock. A linked record is left alone, because changing its excess in
// place would break the tree's order; remove it first to give it a new key. A zero excess is
// stored but not linked.
void memgroup_softlimit_tree_insert(memgroup_zone_record* zr, memgroup_softlimit_tree* tree, u64 excess) {
    if (zr->on_tree) return;
    zr->excess = excess;
    if (!excess) return;
    rbtree_node** link = &tree->root.node;
    rbtree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        // Equal excesses go right: the later one is taken after the earlier.
        link = excess < zone_record_of_node(parent)->excess ? &parent->left : &parent->right;
    }
    rbtree_link_node(&zr->tree_node, parent, link);
    rbtree_insert_fixup(&zr->tree_node, &tree->root);
    zr->on_tree = 1;
}

void memgroup_softlimit_tree_remove(memgroup_zone_record* zr, memgroup_softlimit_tree* tree) {
    if (!zr->on_tree) return;
    rbtree_erase(&zr->tree_node, &tree->root);
    zr->on_tree = 0;
}

// The caller holds the tree's lock. A stored excess may be stale, so the rightmost record is
// measured again, and one no longer over, or whose group gives no reference, stays off the tree.
// The record returned is off the tree too, and the caller owes a ref_drop.
memgroup_zone_record* memgroup_softlimit_largest(memgroup_softlimit_tree* tree) {
    for (;;) {
        rbtree_node* n = rbtree_last(&tree->root);
        if (!n) return nullptr;
        memgroup_zone_record* zr = zone_record_of_node(n);
        memgroup_softlimit_tree_remove(zr, tree);
        if (!memgroup_softlimit_excess(zr->group) || !memgroup_try_get(zr->group)) continue;
        return zr;
    }
}

void memgroup_softlimit_update(memgroup_record* g, page_record* page) {
    int z = page_zone_index(page);
    memgroup_softlimit_tree* tree = &memgroup_softlimit_trees[z];
    for (memgroup_record* m = g; m; m = memgroup_parent(m)) {
        u64 excess = memgroup_softlimit_excess(m);
        memgroup_zone_record* zr = &m->zones[z];
        // Nothing to link or unlink, so the tree lock is not taken.
        if (!excess && !zr->on_tree) continue;
        spinlock_irqsave_guard guard(&tree->lock);
        memgroup_softlimit_tree_remove(zr, tree);
        memgroup_softlimit_tree_insert(zr, tree, excess);
    }
}

namespace {
void ref_drop(memgroup_record* g) {
    if (g != memgroup_root) group_state_ref_drop(&g->state, 1);
}

// Reclaims the group's subtree in the zone until it is under its soft limit, a quarter of its
// excess is freed, or rounds bring nothing.
u32 soft_shrink(memgroup_record* root, zone_record* zone, allocation_flags flags, u32* scanned) {
    u64 excess = memgroup_softlimit_excess(root) >> page_shift;
    // Walks with the same zone and priority share a position, so a single round need not have
    // visited the whole subtree.
    memgroup_reclaim_cookie cookie = {zone, 0, 0};
    u32 total = 0;
    int loop = 0;
    memgroup_record* victim = nullptr;
    for (;;) {
        victim = memgroup_iter(root, victim, &cookie);
        if (!victim) {
            loop++;
            // The first round's end always starts another. From the second on, an excess of 400
            // pages ends the walk once 100 are freed in total.
            if (loop >= 2) {
                if (!total || total >= excess / 4 || loop > soft_walk_rounds) break;
            }
            continue;
        }
        if (!memgroup_has_file_pages(victim)) continue;
        u32 n = 0;
        total += memgroup_zone_reclaim_soft(victim, flags, false, zone, &n);
        *scanned += n;
        if (!memgroup_softlimit_excess(root)) break;
    }
    memgroup_iter_break(root, victim);
    return total;
}
}  // namespace

// Stops at the first group that yields pages. Otherwise it goes on to the next largest, and gives
// up after three fruitless groups or when the tree has no other.
u32 memgroup_softlimit_reclaim(zone_record* zone, int order, allocation_flags flags, u32* scanned) {
    *scanned = 0;
    if (memgroup_disabled() || order > 0) return 0;
    memgroup_softlimit_tree* tree = &memgroup_softlimit_trees[zone_idx(zone)];
    u32 freed_total = 0;
    memgroup_zone_record* next = nullptr;
    int loop = 0;
    for (;;) {
        memgroup_zone_record* zr = next;
        if (!zr) {
            spinlock_irqsave_guard guard(&tree->lock);
            zr = memgroup_softlimit_largest(tree);
        }
        next = nullptr;
        if (!zr) break;
        u32 n = 0;
        u32 freed = soft_shrink(zr->group, zone, flags, &n);
        freed_total += freed;
        *scanned += n;
        {
            spinlock_irqsave_guard guard(&tree->lock);
            // The next group is picked before zr goes back, or zr could come up again as the
            // largest. A concurrent update may have relinked zr during the shrink; the extra
            // reference that pick took is dropped.
            if (!freed) {
                for (;;) {
                    next = memgroup_softlimit_largest(tree);
                    if (next != zr) break;
                    ref_drop(next->group);
                }
            }
            // An update may have linked zr meanwhile, and insert would then keep the old excess.
            memgroup_softlimit_tree_remove(zr, tree);
            memgroup_softlimit_tree_insert(zr, tree, memgroup_softlimit_excess(zr->group));
        }
        ref_drop(zr->group);
        loop++;
        if (!freed_total && (!next || loop > soft_largest_tries)) break;
        if (freed_total) break;
    }
    // Leaving after the last try can leave a picked group that was not shrunk; its reference still
    // has to go.
    if (next) ref_drop(next->group);
    return freed_total;
}

}  // namespace kern
