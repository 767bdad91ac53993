// Per-group LRU accounting and the walk over a subtree of groups. Pages on the lists belong
// to the group their record names; a page whose charge is gone goes to the root's lists when
// it is next linked, so that no list of a group keeps pages the group no longer pays for.
#include "base/assertion.h"
#include "memory/groups/memgroup.h"
#include "memory/pages/page_record.h"
#include "memory/reclaim/lru.h"
#include "sched/rcu/rcu.h"

namespace kern {

namespace {
u32 page_count_of(const page_record* page) {
    return page_flag_test(page, pg_head) ? 1u << compound_order(page) : 1u;
}

memgroup_zone_record* zone_record_of(memgroup_record* g, const zone_record* z) { return &g->zones[zone_idx(z)]; }

// The root's pages live on the zone's own lists: pages listed before the groups came up (or
// while they were off) are the root's too, and its passes reach them there.
list_node* lists_of(memgroup_record* g, zone_record* zone) {
    return g == memgroup_root ? zone->lru : zone_record_of(g, zone)->lru;
}
}  // namespace

list_node* memgroup_zone_list_set(zone_record* zone, memgroup_record* g) {
    if (memgroup_disabled() || !g) return zone->lru;
    return lists_of(g, zone);
}

list_node* memgroup_lru_add(zone_record* zone, page_record* page, int list) {
    if (memgroup_disabled()) return zone->lru;
    memgroup_page_record* pr = memgroup_page_record_find(page);
    if (!pr) return zone->lru;
    memgroup_record* g = __atomic_load_n(&pr->group, __ATOMIC_ACQUIRE);
    if (!memgroup_page_record_charged(pr) && g != memgroup_root) {
        g = memgroup_root;
        __atomic_store_n(&pr->group, g, __ATOMIC_RELEASE);
    }
    if (!g) {
        g = memgroup_root;
        __atomic_store_n(&pr->group, g, __ATOMIC_RELEASE);
    }
    zone_record_of(g, zone)->counts[list] += page_count_of(page);
    return lists_of(g, zone);
}

void memgroup_lru_del(page_record* page, int list) {
    if (memgroup_disabled()) return;
    memgroup_page_record* pr = memgroup_page_record_find(page);
    if (!pr || !pr->group) return;
    memgroup_zone_record* zr = zone_record_of(pr->group, page_zone(page));
    u32 n = page_count_of(page);
    KERN_ASSERT_WARN(zr->counts[list] >= n);
    zr->counts[list] -= zr->counts[list] >= n ? n : zr->counts[list];
}

void memgroup_lru_del_page(page_record* page) { memgroup_lru_del(page, page_lru_list(page)); }

void memgroup_lru_move(zone_record* zone, page_record* page, int from, int to) {
    memgroup_lru_del(page, from);
    memgroup_lru_add(zone, page, to);
}

u64 memgroup_zone_lru_count(memgroup_record* g, int, int zone_index, u32 mask) {
    u64 n = 0;
    for (int l = 0; l < lru_list_count; l++)
        if (mask & (1u << l)) n += __atomic_load_n(&g->zones[zone_index].counts[l], __ATOMIC_RELAXED);
    return n;
}

u64 memgroup_lru_count(memgroup_record* g, u32 mask) {
    u64 n = 0;
    for (int z = 0; z < zone_count; z++) n += memgroup_zone_lru_count(g, 0, z, mask);
    return n;
}

u32 memgroup_zone_list_count(memgroup_record* g, zone_record* zone, int list) {
    return __atomic_load_n(&zone_record_of(g, zone)->counts[list], __ATOMIC_RELAXED);
}

bool memgroup_inactive_file_low(memgroup_record* g, zone_record* zone) {
    return memgroup_zone_list_count(g, zone, lru_inactive_file) < memgroup_zone_list_count(g, zone, lru_active_file);
}

// Walks root's subtree in id order. With a cookie the walk is shared by every reclaimer of
// the zone and priority: each continues after the group the last one took, and a full round
// (nothing found past the last id) bumps the generation, which ends the walks begun before.
memgroup_record* memgroup_iter(memgroup_record* root, memgroup_record* prev, memgroup_reclaim_cookie* cookie) {
    if (memgroup_disabled()) return nullptr;
    if (!root) root = memgroup_root;
    u32 id = 0;
    if (prev && !cookie) id = group_state_id(&prev->state);
    if (prev && prev != root) group_state_ref_drop(&prev->state, 1);
    if (!root->hierarchical && root != memgroup_root) {
        if (prev) return nullptr;
        return root;
    }
    for (;;) {
        memgroup_reclaim_position* pos = nullptr;
        if (cookie) {
            pos = &root->zones[zone_idx(cookie->zone)].positions[cookie->priority];
            if (prev && cookie->generation != pos->generation) return nullptr;
            id = pos->last_id;
        }
        memgroup_record* found = nullptr;
        int found_id = 0;
        rcu_reader_enter();
        for (int start = int(id) + 1;;) {
            group_subsystem_state* s = group_state_next_by_id(&memgroup_subsystem, start, &root->state, &found_id);
            if (!s) {
                found_id = 0;
                break;
            }
            memgroup_record* g = memgroup_record_of(s);
            if (g == root || memgroup_try_get(g)) {
                found = g;
                break;
            }
            start = found_id + 1;
        }
        rcu_reader_exit();
        if (cookie) {
            pos->last_id = u32(found_id);
            if (!found)
                pos->generation++;
            else if (!prev)
                cookie->generation = pos->generation;
        }
        if (found) return found;
        // Past the last id: only a first call starts again from the beginning, and only once
        // (a subtree whose states are all going away has nothing to give).
        if (prev || id == 0) return nullptr;
        id = 0;
    }
}

void memgroup_iter_break(memgroup_record* root, memgroup_record* prev) {
    if (!root) root = memgroup_root;
    if (prev && prev != root) group_state_ref_drop(&prev->state, 1);
}

int memgroup_count_subtree(memgroup_record* g) {
    int n = 0;
    for (memgroup_record* m = memgroup_iter(g, nullptr, nullptr); m; m = memgroup_iter(g, m, nullptr)) n++;
    return n;
}

}  // namespace kern
