// The priority-to-CPU map. A writer sets the new level's bit before raising its count and
// lowers the old level's count before clearing its bit, so a reader that sees a count of 0
// may skip the level, and a CPU in transit is seen at one level or the other.
#include "sched/classes/rt_prio_map.h"

#include "base/lib/bitmap.h"
#include "core/process/task_record.h"

namespace kern {

// Never freed: its count starts high so that no detach drops it to 0.
constinit partition_root_record default_partition_root = {
    .reference_count = 1 << 30, .release_link = {}, .cpu_span = 0, .online = 0, .rt_overload_mask = 0,
    .rt_overload_count = 0, .prio_map = {{}, {-1, -1, -1, -1}}};

int rt_prio_level(int priority) {
    if (priority == -1) return -1;
    if (priority == 140) return 0;
    if (priority >= 100) return 1;
    return 101 - priority;
}

int rt_priority_map_init(rt_prio_map* map) {
    for (auto& l : map->levels) l = {};
    for (auto& c : map->cpu_level) c = -1;
    return 0;
}

void rt_priority_map_cleanup(rt_prio_map*) {}

void rt_priority_map_set(rt_prio_map* map, int cpu, int priority) {
    int next = rt_prio_level(priority);
    if (next > rt_prio_map_levels - 1 || next < -1) asm volatile("ud2");
    int old = map->cpu_level[cpu];
    if (next == old) return;
    u32 bit = 1u << cpu;
    if (next != -1) {
        __atomic_fetch_or(&map->levels[next].mask, bit, __ATOMIC_SEQ_CST);
        __atomic_fetch_add(&map->levels[next].count, 1, __ATOMIC_SEQ_CST);
    }
    if (old != -1) {
        __atomic_fetch_sub(&map->levels[old].count, 1, __ATOMIC_SEQ_CST);
        __atomic_fetch_and(&map->levels[old].mask, ~bit, __ATOMIC_SEQ_CST);
    }
    __atomic_store_n(&map->cpu_level[cpu], next, __ATOMIC_RELEASE);
}

int rt_priority_map_find(const rt_prio_map* map, const task_record* t, cpu_mask* mask) {
    int level = rt_prio_level(t->priority);
    if (level > 99) return 0;   // priorities 0 and 1 never search
    u32 allowed = t->allowed_cpus.bits;
    for (int i = 0; i < level; ++i) {
        if (__atomic_load_n(&map->levels[i].count, __ATOMIC_ACQUIRE) == 0) continue;
        u32 both = allowed & __atomic_load_n(&map->levels[i].mask, __ATOMIC_ACQUIRE);
        if (!both) continue;
        if (mask) {
            // Read once more: CPUs may have left the level since the first look.
            mask->bits = allowed & __atomic_load_n(&map->levels[i].mask, __ATOMIC_ACQUIRE);
            if (!mask->bits) continue;
        }
        return 1;
    }
    return 0;
}

}  // namespace kern
