// Out-of-memory handling inside a group: one task at a time per subtree picks a victim, the
// others sleep (killable) until it is done, the limit rises or usage falls. With kill
// disabled every task over the limit sleeps. Listeners of the group's out-of-memory file are
// signalled each time handling starts.
#include "base/log.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "memory/groups/memgroup.h"
#include "memory/reclaim/oom_kill.h"
#include "vfs/events/event_counter.h"
#include "x86/task/thread.h"

namespace kern {

// Handles a group that has hit its limit by letting one task lock the whole subtree and kill,
// while others wait on one shared queue. memgroup_oom_handle marks the subtree, tries the lock,
// then kills or sleeps, and finally wakes overlapping waiters so they can try again.
// memgroup_oom_recover wakes the same waiters when room appears elsewhere. This lock guards the
// oom_locked bytes and the listener lists.
spinlock memgroup_oom_lock = SPINLOCK_INIT("memgroup_oom_lock");
wait_head_record memgroup_oom_queue = WAIT_HEAD_INIT(memgroup_oom_queue);

namespace {

// entry has to stay the first member, because the wake function casts the entry's address back to
// the whole waiter.
struct oom_waiter {
    wait_entry_record entry;
    memgroup_record* group;
};

// Only handling that overlaps the waiter's subtree wakes it.
int oom_waiter_wake(wait_entry_record* entry, u32 mode, int wake_flags, void* key) {
    auto* w = reinterpret_cast<oom_waiter*>(entry);
    auto* g = static_cast<memgroup_record*>(key);
    // Overlap counts in both directions: with B and C under A, handling in B wakes waiters on B
    // and A but not on C. A null key wakes everyone.
    if (g && !memgroup_in_subtree(w->group, g) && !memgroup_in_subtree(g, w->group)) return 0;
    return wait_entry_default_wake(entry, mode, wake_flags, key);
}

template <typename F>
void each_in_subtree(memgroup_record* root, F&& fn) {
    for (memgroup_record* m = memgroup_iter(root, nullptr, nullptr); m; m = memgroup_iter(root, m, nullptr))
        if (!fn(m)) {
            // Ending a walk early has to be told to the iterator, as no further step will take m
            // back from it.
            memgroup_iter_break(root, m);
            return;
        }
}

// Sets every lock byte of the subtree, or none (the ones set before a busy one are cleared).
bool subtree_lock(memgroup_record* g) {
    // Call with memgroup_oom_lock held. If A and B are set and C is found busy, the second walk
    // clears A and B and stops at C, whose byte belongs to another handler. This needs both walks
    // to visit groups in the same order.
    memgroup_record* failed = nullptr;
    each_in_subtree(g, [&](memgroup_record* m) {
        if (m->oom_locked) {
            failed = m;
            return false;
        }
        m->oom_locked = 1;
        return true;
    });
    if (!failed) return true;
    each_in_subtree(g, [&](memgroup_record* m) {
        if (m == failed) return false;
        m->oom_locked = 0;
        return true;
    });
    return false;
}

void subtree_unlock(memgroup_record* g) {
    each_in_subtree(g, [](memgroup_record* m) {
        m->oom_locked = 0;
        return true;
    });
}

// Needs memgroup_oom_lock, which keeps listeners from being removed and freed during the walk.
void events_signal(memgroup_record* g) {
    each_in_subtree(g, [](memgroup_record* m) {
        list_for_each_entry(ev, &m->oom_events, memgroup_oom_event, link) event_counter_signal(ev->counter, 1);
        return true;
    });
}

void under_oom_drop(memgroup_record* m) {
    s32 c = __atomic_load_n(&m->under_oom, __ATOMIC_ACQUIRE);
    // Never goes below zero: a group that joined the subtree after the count was raised would be
    // lowered without having been raised.
    while (c > 0 && !__atomic_compare_exchange_n(&m->under_oom, &c, c - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
}

bool must_stop(task_record* t) {
    return t->stack && (thread_flag_test(t->stack, tif_memory_reserve) || fatal_signal_pending(t));
}

}  // namespace

// May sleep, so no spinlock may be held. Returns true when the charge is worth another try, and
// false when the task is dying or may use the memory reserve.
bool memgroup_oom_handle(memgroup_record* g, allocation_flags flags, int order) {
    task_record* self = current_task();
    // Raised before queueing, because memgroup_oom_recover skips groups whose count is zero and
    // would otherwise leave this task asleep.
    each_in_subtree(g, [](memgroup_record* m) {
        __atomic_fetch_add(&m->under_oom, 1, __ATOMIC_ACQ_REL);
        return true;
    });
    oom_waiter w;
    wait_entry_init(&w.entry, self, oom_waiter_wake);
    w.group = g;
    bool locked;
    {
        spinlock_guard guard(&memgroup_oom_lock);
        locked = subtree_lock(g);
        // Queued while the lock is held, so the current handler's final wake, sent under the same
        // lock, cannot slip in between a failed attempt and the sleep.
        wait_entry_prepare(&memgroup_oom_queue, &w.entry, task_killable);
        if (locked) events_signal(g);
    }
    if (locked && !__atomic_load_n(&g->oom_kill_disabled, __ATOMIC_ACQUIRE)) {
        wait_entry_finish(&memgroup_oom_queue, &w.entry);
        memgroup_oom_kill(g, flags, order);
    } else {
        // Reached when another task holds the subtree or killing is disabled; a wake or a fatal
        // signal ends the sleep.
        run_scheduler();
        wait_entry_finish(&memgroup_oom_queue, &w.entry);
    }
    {
        spinlock_guard guard(&memgroup_oom_lock);
        if (locked) subtree_unlock(g);
        wait_queue_wake(&memgroup_oom_queue, wake_mode_normal, 0, g);
    }
    each_in_subtree(g, [](memgroup_record* m) {
        under_oom_drop(m);
        return true;
    });
    if (must_stop(self)) return false;
    // A short pause gives the victim time to release memory before the next attempt.
    sleep_timeout_uninterruptible(1);
    return true;
}

// The count test keeps the common case, with nobody waiting, away from the shared queue. Null is
// accepted because a finished move may have no groups recorded.
void memgroup_oom_recover(memgroup_record* g) {
    if (g && __atomic_load_n(&g->under_oom, __ATOMIC_ACQUIRE))
        wait_queue_wake(&memgroup_oom_queue, wake_mode_normal, 0, g);
}

void memgroup_oom_info_report(memgroup_record* g, task_record* t) {
    if (!g || !t) return;
    char mine[128], hit[128];
    memgroup_record* own = memgroup_of_task(t);
    // A missing group or a path that cannot be formatted is logged as an empty name.
    if (!own || group_path_format(own->state.group, mine, sizeof mine)) mine[0] = 0;
    if (group_path_format(g->state.group, hit, sizeof hit)) hit[0] = 0;
    log_printf(KERN_INFO "task %s in memory group %s killed as a result of the limit of %s\n", t->command_name, mine,
               hit);
    log_printf(KERN_INFO "memory: usage %llukB, limit %llukB, failures %llu\n",
               resource_counter_read(&g->usage, resource_usage) >> 10,
               resource_counter_read(&g->usage, resource_limit) >> 10, resource_counter_read(&g->usage, resource_failcnt));
    log_printf(KERN_INFO "memory+swap: usage %llukB, limit %llukB, failures %llu\n",
               resource_counter_read(&g->memsw, resource_usage) >> 10,
               resource_counter_read(&g->memsw, resource_limit) >> 10, resource_counter_read(&g->memsw, resource_failcnt));
}

int memgroup_oom_event_register(memgroup_record* g, event_counter_context* counter) {
    // Allocated before the spinlock is taken, since this allocation may sleep.
    auto* ev = static_cast<memgroup_oom_event*>(sized_alloc(sizeof(memgroup_oom_event), alloc_kernel | alloc_zero));
    if (!ev) return -enomem;
    ev->counter = counter;
    spinlock_guard guard(&memgroup_oom_lock);
    list_add(&ev->link, &g->oom_events);
    // A listener that arrives while handling is under way is signalled at once, having missed the
    // signal sent at the start.
    if (g->under_oom) event_counter_signal(counter, 1);
    return 0;
}

void memgroup_oom_event_unregister(memgroup_record* g, event_counter_context* counter) {
    spinlock_guard guard(&memgroup_oom_lock);
    // Removes each entry with this counter, so a double registration goes too. The safe form of
    // the loop is needed because entries are freed on the way.
    list_for_each_entry_safe(ev, next, &g->oom_events, memgroup_oom_event, link) {
        if (ev->counter != counter) continue;
        list_del(&ev->link);
        object_free(ev);
    }
}

}  // namespace kern
