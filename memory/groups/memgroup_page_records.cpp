// The per-frame records of memory groups and the per-CPU statistics they feed. A record's
// lock is a spin bit taken with preemption off; a CPU that finds it set lets preemption in
// while it waits, so a holder that was preempted on the same CPU can finish.
#include "base/assertion.h"
#include "base/hw.h"
#include "base/lib/string.h"
#include "base/preempt.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/process/task_record.h"
#include "memory/groups/memgroup.h"
#include "memory/pages/page_record.h"
#include "memory/space/address_space.h"
#include "sched/core/run_queue.h"
#include "sched/rcu/rcu.h"

namespace kern {

namespace {
// The array itself is the node's (a node built afresh has none until it is set up again).
u32 page_records_first;
// Zero whenever there is no array, which makes every lookup fail its range test.
u32 page_records_frames;
}  // namespace

u32 memgroup_page_records_size(u32 frames) { return frames * u32(sizeof(memgroup_page_record)); }

// A cleared record has no group. Passing a null array turns lookups off; the array must otherwise
// hold at least memgroup_page_records_size(frames) bytes.
void memgroup_page_records_setup(memgroup_page_record* array, u32 first_pfn, u32 frames) {
    if (array) memset(array, 0, memgroup_page_records_size(frames));
    page_records_first = first_pfn;
    page_records_frames = array ? frames : 0;
    memory_node.group_page_records = array;
}

memgroup_page_record* memgroup_page_record_find(const page_record* page) {
    auto* page_records = static_cast<memgroup_page_record*>(memory_node.group_page_records);
    u32 pfn = page_to_pfn(page);
    // The lower bound is tested first because the unsigned subtraction would wrap. With first 16
    // and 1000 frames, frame 1015 gets record 999 and frame 1016 gets null.
    if (!page_records || pfn < page_records_first || pfn - page_records_first >= page_records_frames) return nullptr;
    return page_records + (pfn - page_records_first);
}

// Returns with preemption off, and the matching unlock turns it on again. The lock does not nest:
// a holder taking it again would spin for ever.
void memgroup_page_record_lock(memgroup_page_record* pr) {
    for (;;) {
        preempt_disable();
        // The old value tells who won: only the CPU that found the bit clear holds the lock.
        // Losers then wait with plain reads, which spares the cache line repeated atomic writes.
        if (!(__atomic_fetch_or(&pr->flags, 1u << mgp_lock, __ATOMIC_ACQUIRE) & (1u << mgp_lock))) return;
        preempt_enable();
        while (__atomic_load_n(&pr->flags, __ATOMIC_RELAXED) & (1u << mgp_lock)) cpu_relax();
    }
}

void memgroup_page_record_unlock_set(memgroup_page_record* pr, u32 set, u32 clear) {
    // Only the holder changes the word: other CPUs' attempts find the lock bit set and leave it.
    u32 f = __atomic_load_n(&pr->flags, __ATOMIC_RELAXED);
    // A bit in both masks ends up cleared, and the lock bit goes whatever the masks say. The
    // release store makes the holder's earlier writes, such as a new group, visible to the next
    // holder.
    __atomic_store_n(&pr->flags, ((f | set) & ~clear) & ~(1u << mgp_lock), __ATOMIC_RELEASE);
    preempt_enable();
}

void memgroup_page_record_unlock(memgroup_page_record* pr) {
    __atomic_fetch_and(&pr->flags, ~(1u << mgp_lock), __ATOMIC_RELEASE);
    preempt_enable();
}

namespace {
memgroup_cpu_stats* stats_of(memgroup_record* g, int cpu) { return per_cpu_ptr(g->cpu_stats, cpu); }
// Call with preemption off, or the task could move to another CPU and update the wrong counters.
memgroup_cpu_stats* stats_here(memgroup_record* g) { return this_cpu_ptr(g->cpu_stats); }
}  // namespace

// pages is signed, and its sign picks the event. A call with -1 lowers the count by 1, adds one
// uncharge event and still adds 1 to the page events, so that total measures activity and drives
// memgroup_events_check.
void memgroup_charge_statistics(memgroup_record* g, bool anonymous, int pages) {
    preempt_disable();
    memgroup_cpu_stats* s = stats_here(g);
    s->counts[anonymous ? mgs_anon : mgs_cache] += pages;
    if (pages > 0) {
        s->events[mge_charge]++;
    } else {
        s->events[mge_uncharge]++;
        pages = -pages;
    }
    s->events[mge_pages] += u32(pages);
    preempt_enable();
}

// A single CPU's count can be negative: a page charged on CPU 0 and uncharged on CPU 1 leaves +1
// and -1. Only the sum means anything, so it is signed and includes the offline share.
s64 memgroup_stat_read(memgroup_record* g, int index) {
    // Keeps CPUs from coming or going during the sum, so none is missed or counted twice.
    cpus_hold_online();
    s64 sum = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (cpu_is_online(cpu)) sum += stats_of(g, cpu)->counts[index];
    {
        spinlock_guard guard(&g->offline_lock);
        sum += g->offline_stats.counts[index];
    }
    cpus_release_online();
    return sum;
}

u64 memgroup_event_read(memgroup_record* g, int index) {
    u64 sum = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (cpu_is_online(cpu)) sum += stats_of(g, cpu)->events[index];
    // Held until the return value is computed, so the offline share is read under its lock.
    spinlock_guard guard(&g->offline_lock);
    return sum + g->offline_stats.events[index];
}

// The fault is counted for the group of the space's owner, whichever task took it. A space without
// an owner is not counted. The RCU section covers the use of the owner and its group.
void memgroup_count_fault_event(address_space_record* space, int index) {
    if (memgroup_disabled() || !space) return;
    rcu_reader_enter();
    task_record* owner = __atomic_load_n(&space->owner, __ATOMIC_ACQUIRE);
    memgroup_record* g = owner ? memgroup_of_task(owner) : nullptr;
    if (g) {
        preempt_disable();
        if (index == memgroup_fault_event)
            stats_here(g)->events[mge_fault]++;
        else if (index == memgroup_major_fault_event)
            stats_here(g)->events[mge_major_fault]++;
        else
            KERN_ASSERT(!"memgroup_count_fault_event: not a fault event");
        preempt_enable();
    }
    rcu_reader_exit();
}

// Brackets a statistics update so the page cannot change group half-way. The caller must call
// memgroup_page_stat_end only when *locked comes back true; flags has no meaning otherwise.
void memgroup_page_stat_begin(page_record* page, bool* locked, u32* flags) {
    *locked = false;
    if (memgroup_disabled()) return;
    memgroup_page_record* pr = memgroup_page_record_find(page);
    if (!pr) return;
    for (;;) {
        memgroup_record* g = __atomic_load_n(&pr->group, __ATOMIC_ACQUIRE);
        if (!g || !memgroup_page_record_charged(pr)) return;
        // The usual case, with no move running, takes no lock. It relies on memgroup_move_begin
        // raising this count and then waiting before it moves anything.
        if (__atomic_load_n(&g->moving_account, __ATOMIC_ACQUIRE) <= 0) return;
        *flags = spinlock_acquire_irqsave(&g->move_lock);
        // The page may have changed group while this CPU waited for the lock, which would then be
        // the wrong group's. In that case it is released and the new group is looked up.
        if (__atomic_load_n(&pr->group, __ATOMIC_ACQUIRE) == g && memgroup_page_record_charged(pr)) {
            *locked = true;
            return;
        }
        spinlock_release_irqrestore(&g->move_lock, *flags);
    }
}

void memgroup_page_stat_end(page_record* page, u32 flags) {
    memgroup_page_record* pr = memgroup_page_record_find(page);
    // Reading the group again finds the same lock, because memgroup_move_account cannot change the
    // group while it is held.
    spinlock_release_irqrestore(&pr->group->move_lock, flags);
}

void memgroup_page_stat_update(page_record* page, int item, int delta) {
    if (memgroup_disabled()) return;
    memgroup_page_record* pr = memgroup_page_record_find(page);
    if (!pr) return;
    memgroup_record* g = __atomic_load_n(&pr->group, __ATOMIC_ACQUIRE);
    // An uncharged page belongs to no group's statistics, so the change is dropped.
    if (!g || !memgroup_page_record_charged(pr)) return;
    KERN_ASSERT(item == memgroup_item_file_mapped);
    preempt_disable();
    stats_here(g)->counts[mgs_file_mapped] += delta;
    preempt_enable();
}

namespace {
// Whether events[2] went past the target (wrap-safe), moving the target on by step when so.
bool target_passed(memgroup_cpu_stats* s, int target, u32 step) {
    u32 now = s->events[mge_pages];
    // The signed difference survives wrap: with target 16 and now 0xFFFFFFF0 it is -32, so the
    // target is still ahead although now is the larger number. The next target counts from now, so
    // a big jump triggers once.
    if (s32(now - s->targets[target]) < 0) return false;
    s->targets[target] = now + step;
    return true;
}
}  // namespace

// Called after page charges change, but does real work only once enough page events have built up
// on this CPU. The soft-limit target is looked at only when the threshold target has passed.
void memgroup_events_check(memgroup_record* g, page_record* page) {
    bool thresholds = false, soft = false;
    preempt_disable();
    memgroup_cpu_stats* s = stats_here(g);
    if (target_passed(s, 0, memgroup_threshold_target_step)) {
        thresholds = true;
        soft = target_passed(s, 1, memgroup_softlimit_target_step);
    }
    // Preemption is needed off only for the per-CPU targets; the checks below run with it
    // restored.
    preempt_enable();
    if (!thresholds) return;
    // Ancestors are checked too, each for both kinds of threshold.
    for (memgroup_record* m = g; m; m = memgroup_parent(m)) {
        memgroup_thresholds_check(m, false);
        memgroup_thresholds_check(m, true);
    }
    if (soft) memgroup_softlimit_update(g, page);
}

}  // namespace kern
