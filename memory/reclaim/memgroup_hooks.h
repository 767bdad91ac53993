#pragma once
// Where the LRU lists, reclaim and the out-of-memory killer consult memory groups. Groups are
// not built yet, so every hook has the form it takes while groups are disabled: pages live on
// their zone's own lists, group iteration yields nothing, soft limits free nothing, and every
// task belongs to the (only) group. Callers already pass what the enabled forms will need.
#include "base/lib/list.h"
#include "base/types.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_record.h"

namespace kern {

struct memgroup_record;
struct page_record;
struct task_record;

// Where a group walk of one zone and priority stopped, so the next pass goes on from there.
struct memgroup_reclaim_cookie {
    zone_record* zone;
    int priority;
    u32 generation;
};

constexpr bool memgroup_disabled = true;

// The list set a zone's pages of a group live on: the zone's own one while disabled.
inline list_node* memgroup_zone_list_set(zone_record* zone, memgroup_record*) { return zone->lru; }
// A page entering list `list` of its zone: the set to link it into (the group counts it).
inline list_node* memgroup_lru_add(zone_record* zone, page_record*, int) { return zone->lru; }
// A page leaving list `list` (the group's count falls).
inline void memgroup_lru_del(page_record*, int) {}
inline bool memgroup_inactive_file_low(memgroup_record*, zone_record*) { return false; }

// The groups below root in identifier order; none while disabled.
inline memgroup_record* memgroup_iter(memgroup_record*, memgroup_record*, memgroup_reclaim_cookie*) { return nullptr; }
inline void memgroup_iter_break(memgroup_record*, memgroup_record*) {}

// Pages freed from groups over their soft limit in the zone; *scanned the pages looked at.
inline u32 memgroup_softlimit_reclaim(zone_record*, int, allocation_flags, u32* scanned) {
    *scanned = 0;
    return 0;
}

inline bool memgroup_task_member(task_record*, const memgroup_record*) { return true; }

}  // namespace kern
