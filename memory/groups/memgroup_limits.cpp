// A group's limit: the reclaim loop a charge over it runs, and changing it (a lowered limit
// first reclaims the group down to it, giving up after rounds that bring no progress).
#include "core/process/task_record.h"
#include "memory/groups/memgroup.h"
#include "memory/pages/page_record.h"
#include "memory/reclaim/lru.h"
#include "x86/task/thread.h"

namespace kern {

s32 reclaim_swap_weight = 60;

namespace {
sleeping_mutex memgroup_limit_mutex = SLEEPING_MUTEX_INIT(memgroup_limit_mutex);
sleeping_mutex memgroup_drain_mutex_record = SLEEPING_MUTEX_INIT(memgroup_drain_mutex_record);
constexpr int reclaim_loop_rounds = 100;

bool signal_waiting() {
    task_record* t = current_task();
    return t && t->stack && thread_flag_test(t->stack, tif_signal_pending);
}
}  // namespace

sleeping_mutex* memgroup_drain_mutex() { return &memgroup_drain_mutex_record; }

u64 memgroup_margin_pages(memgroup_record* g) {
    spinlock_irqsave_guard guard(&g->usage.lock);
    s64 limit = g->usage.limit;
    u64 usage = g->usage.usage;
    return u64(limit) > usage ? (u64(limit) - usage) >> page_shift : 0;
}

bool memgroup_has_file_pages(memgroup_record* g) {
    return memgroup_lru_count(g, (1u << lru_inactive_file) | (1u << lru_active_file)) != 0;
}

u32 memgroup_reclaim_loop(memgroup_record* g, allocation_flags flags, u32 mode) {
    bool shrink = mode & memgroup_reclaim_shrink;
    u32 total = 0;
    for (int loop = 0; loop < reclaim_loop_rounds; loop++) {
        if (loop > 0 && mutex_try_acquire(memgroup_drain_mutex())) {
            memgroup_stock_drain_all(g, false);
            mutex_release(memgroup_drain_mutex());
        }
        total += memgroup_reclaim(g, flags, true);
        if (shrink && total) break;
        if (memgroup_margin_pages(g) >= 1) break;
        if (loop > 0 && !total) break;
    }
    return total;
}

u64 memgroup_usage_read(memgroup_record* g) {
    if (g != memgroup_root) return resource_counter_read(&g->usage, resource_usage);
    // The root's counter is never charged: its usage is what the pages of the tree count.
    s64 cache = 0, anon = 0;
    for (memgroup_record* m = memgroup_iter(g, nullptr, nullptr); m; m = memgroup_iter(g, m, nullptr)) {
        s64 c = memgroup_stat_read(m, mgs_cache), a = memgroup_stat_read(m, mgs_anon);
        cache += c > 0 ? c : 0;
        anon += a > 0 ? a : 0;
    }
    return u64(cache + anon) << page_shift;
}

int memgroup_limit_set(memgroup_record* g, u64 value) {
    int retries = 5 * memgroup_count_subtree(g);
    u64 old = resource_counter_read(&g->usage, resource_usage);
    bool enlarge = false;
    int result = -ebusy;
    while (retries > 0) {
        if (signal_waiting()) {
            result = -eintr;
            break;
        }
        mutex_acquire(&memgroup_limit_mutex);
        if (u64(resource_counter_read(&g->memsw, resource_limit)) < value) {
            mutex_release(&memgroup_limit_mutex);
            result = -einval;
            break;
        }
        enlarge = u64(resource_counter_read(&g->usage, resource_limit)) < value;
        {
            spinlock_irqsave_guard guard(&g->usage.lock);
            if (g->usage.usage <= value) {
                g->usage.limit = s64(value);
                result = 0;
            } else {
                result = -ebusy;
            }
        }
        if (!result) g->memsw_is_minimum = u64(resource_counter_read(&g->memsw, resource_limit)) == value;
        mutex_release(&memgroup_limit_mutex);
        if (!result) break;
        memgroup_reclaim_loop(g, alloc_kernel, memgroup_reclaim_shrink);
        u64 now = resource_counter_read(&g->usage, resource_usage);
        if (now >= old)
            retries--;
        else
            old = now;
    }
    if (!result && enlarge) memgroup_oom_recover(g);
    return result;
}

u64 memgroup_limit_get(memgroup_record* g) {
    u64 limit = resource_counter_read(&g->usage, resource_limit);
    u32 weight = g == memgroup_root ? u32(reclaim_swap_weight) : g->swap_weight;
    if (weight) {
        u64 memsw = resource_counter_read(&g->memsw, resource_limit);
        if (memsw < limit) limit = memsw;
    }
    return limit;
}

// The page total of the group's scores: the limit in pages, shifted before it is narrowed, so
// that a limit of 4 GB or more is not taken for 0 pages.
u32 memgroup_limit_pages(memgroup_record* g) {
    u64 pages = memgroup_limit_get(g) >> page_shift;
    return pages > 0xffffffffull ? 0xffffffffu : u32(pages);
}

}  // namespace kern
