// Usage thresholds: event counters signalled each time the group's usage crosses one of
// them, in either direction. The sorted array is read under read-copy-update; changes build a
// new array (the spare one when it is large enough) under the group's threshold mutex.
//
//   entries   4M   8M   12M        usage 9M: current = 1 (8M, the last at or below)
//   index      0    1    2         usage falls to 3M: 8M then 4M are signalled, current = -1
#include "base/lib/sort.h"
#include "base/lib/string.h"
#include "memory/groups/memgroup.h"
#include "sched/rcu/rcu.h"
#include "vfs/events/event_counter.h"

namespace kern {

namespace {

memgroup_thresholds* set_of(memgroup_record* g, bool memsw) { return memsw ? &g->memsw_thresholds : &g->thresholds; }

u64 usage_of(memgroup_record* g, bool memsw) {
    if (memsw) return resource_counter_read(&g->memsw, resource_usage);
    return memgroup_usage_read(g);
}

memgroup_threshold_array* array_alloc(u32 capacity) {
    auto* a = static_cast<memgroup_threshold_array*>(
        sized_alloc(sizeof(memgroup_threshold_array) + capacity * sizeof(memgroup_threshold_entry), alloc_kernel));
    if (!a) return nullptr;
    a->current = -1;
    a->size = 0;
    a->capacity = capacity;
    return a;
}

void current_compute(memgroup_threshold_array* a, u64 usage) {
    s32 below = 0;
    for (u32 i = 0; i < a->size; i++)
        if (a->entries[i].threshold < usage) below++;
    a->current = below - 1;
}

int entry_compare(const void* x, const void* y) {
    u64 a = static_cast<const memgroup_threshold_entry*>(x)->threshold;
    u64 b = static_cast<const memgroup_threshold_entry*>(y)->threshold;
    return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

void memgroup_thresholds_check(memgroup_record* g, bool memsw) {
    rcu_reader_enter();
    memgroup_threshold_array* a = __atomic_load_n(&set_of(g, memsw)->primary, __ATOMIC_ACQUIRE);
    if (a && a->size) {
        u64 usage = usage_of(g, memsw);
        s32 i = a->current;
        // Crossed downwards: thresholds above the usage from current down.
        for (; i >= 0 && a->entries[i].threshold > usage; i--) event_counter_signal(a->entries[i].counter, 1);
        // Crossed upwards: thresholds at or below the usage from the next one up.
        for (i++; i < s32(a->size) && a->entries[i].threshold <= usage; i++)
            event_counter_signal(a->entries[i].counter, 1);
        __atomic_store_n(&a->current, i - 1, __ATOMIC_RELEASE);
    }
    rcu_reader_exit();
}

int memgroup_threshold_register(memgroup_record* g, bool memsw, event_counter_context* counter, const char* text) {
    u64 threshold;
    if (resource_limit_parse(text, &threshold)) return -einval;
    memgroup_thresholds* t = set_of(g, memsw);
    mutex_acquire(&g->threshold_mutex);
    u64 usage = usage_of(g, memsw);
    if (t->primary) memgroup_thresholds_check(g, memsw);
    u32 size = t->primary ? t->primary->size + 1 : 1;
    memgroup_threshold_array* fresh = array_alloc(size);
    if (!fresh) {
        mutex_release(&g->threshold_mutex);
        return -enomem;
    }
    if (t->primary) memcpy(fresh->entries, t->primary->entries, t->primary->size * sizeof(memgroup_threshold_entry));
    fresh->entries[size - 1] = {counter, threshold};
    fresh->size = size;
    sort_array(fresh->entries, size, sizeof(memgroup_threshold_entry), entry_compare, nullptr);
    current_compute(fresh, usage);
    object_free(t->spare);
    t->spare = t->primary;
    __atomic_store_n(&t->primary, fresh, __ATOMIC_RELEASE);
    rcu_wait_grace_period();
    mutex_release(&g->threshold_mutex);
    return 0;
}

// The new array is the spare when it has room for the entries that stay; a spare built for
// fewer entries (an earlier unregister left it so) is replaced, never overrun.
void memgroup_threshold_unregister(memgroup_record* g, bool memsw, event_counter_context* counter) {
    memgroup_thresholds* t = set_of(g, memsw);
    mutex_acquire(&g->threshold_mutex);
    memgroup_threshold_array* old = t->primary;
    if (!old) {
        mutex_release(&g->threshold_mutex);
        return;
    }
    memgroup_thresholds_check(g, memsw);
    u64 usage = usage_of(g, memsw);
    u32 keep = 0;
    for (u32 i = 0; i < old->size; i++)
        if (old->entries[i].counter != counter) keep++;
    if (keep == old->size) {
        mutex_release(&g->threshold_mutex);
        return;
    }
    memgroup_threshold_array* fresh = nullptr;
    if (keep) {
        fresh = t->spare;
        if (!fresh || fresh->capacity < keep) {
            memgroup_threshold_array* bigger = array_alloc(keep);
            if (bigger) {
                object_free(t->spare);
                t->spare = nullptr;
                fresh = bigger;
            } else {
                fresh = nullptr;
            }
        } else {
            t->spare = nullptr;
        }
        if (!fresh) {
            // No memory for a new array: readers let go of the old one first, then it is
            // compacted in place, so no entry of the leaving counter outlives the call.
            __atomic_store_n(&t->primary, static_cast<memgroup_threshold_array*>(nullptr), __ATOMIC_RELEASE);
            rcu_wait_grace_period();
            u32 n = 0;
            for (u32 i = 0; i < old->size; i++)
                if (old->entries[i].counter != counter) old->entries[n++] = old->entries[i];
            old->size = n;
            current_compute(old, usage);
            __atomic_store_n(&t->primary, old, __ATOMIC_RELEASE);
            mutex_release(&g->threshold_mutex);
            return;
        }
        fresh->size = 0;
        for (u32 i = 0; i < old->size; i++)
            if (old->entries[i].counter != counter) fresh->entries[fresh->size++] = old->entries[i];
        current_compute(fresh, usage);
    } else {
        object_free(t->spare);
        t->spare = nullptr;
    }
    __atomic_store_n(&t->primary, fresh, __ATOMIC_RELEASE);
    rcu_wait_grace_period();
    if (fresh) {
        t->spare = old;
    } else {
        object_free(old);
    }
    mutex_release(&g->threshold_mutex);
}

}  // namespace kern
