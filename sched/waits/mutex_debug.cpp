// Debugging checks of the sleeping mutex. Each failed check switches lock debugging off;
// only the caller that switched it off reports, so the first broken invariant is the one
// seen. Every hook still makes its stores when a check fails. The reports carry fixed line
// numbers, one per check, so that they read the same whatever this file looks like.
#include "sched/waits/mutex_debug.h"

#include "base/lib/string.h"
#include "base/log.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "sched/waits/mutex.h"

namespace kern {

u32 lock_debugging_silent;
int mutex_debug_reported_line;

namespace {

enum check_line : int {
    line_wake_unlocked = 39, line_wake_empty = 40, line_wake_self = 41, line_wake_unqueued = 42,
    line_free_queued = 47, line_add_unlocked = 54, line_remove_unqueued = 63, line_remove_task = 64,
    line_remove_blocked_on = 65, line_unlock_self = 77, line_unlock_owner = 78, line_unlock_uninit = 79,
    line_retire_held = 106,
};

bool checking() { return !__atomic_load_n(&crash_report_active, __ATOMIC_RELAXED); }

void check(bool ok, int line) {
    if (!checking() || ok) return;
    if (lock_debugging_off() && !lock_debugging_silent) {
        mutex_debug_reported_line = line;
        warn_file_line(__FILE__, line);
    }
}

bool linked(const list_node* n) { return n->next != n; }

}  // namespace

void mutex_debug_waiter_init(sleeping_mutex*, mutex_sleeper_record* w) {
    memset(w, 0x11, sizeof(*w));
    w->self = w;
    list_init(&w->link);
}

void mutex_debug_waiter_add(sleeping_mutex* m, mutex_sleeper_record* w, thread_record* thread) {
    check(spinlock_is_held(&m->wait_lock), line_add_unlocked);
    thread->owner_task->mutex_blocked_on = w;
}

void mutex_debug_wake_check(sleeping_mutex* m, mutex_sleeper_record* w) {
    check(spinlock_is_held(&m->wait_lock), line_wake_unlocked);
    check(!list_empty(&m->waiters), line_wake_empty);
    check(w->self == w, line_wake_self);
    check(linked(&w->link), line_wake_unqueued);
}

void mutex_debug_waiter_remove(sleeping_mutex*, mutex_sleeper_record* w, thread_record* thread) {
    task_record* t = thread->owner_task;
    check(linked(&w->link), line_remove_unqueued);
    check(w->task == t, line_remove_task);
    check(t->mutex_blocked_on == w, line_remove_blocked_on);
    t->mutex_blocked_on = nullptr;
    list_del_init(&w->link);
    w->task = nullptr;
}

void mutex_debug_waiter_free(mutex_sleeper_record* w) {
    check(!linked(&w->link), line_free_queued);
    memset(w, 0x22, sizeof(*w));
}

void mutex_debug_unlock_check(sleeping_mutex* m) {
    if (!__atomic_load_n(&lock_checking_enabled, __ATOMIC_RELAXED)) return;
    check(m->self == m, line_unlock_self);
    check(m->owner == current_task(), line_unlock_owner);
    check(m->waiters.next || m->waiters.prev, line_unlock_uninit);
    m->owner = nullptr;
}

void mutex_retire(sleeping_mutex* m) {
    check(__atomic_load_n(&m->count, __ATOMIC_RELAXED) == 1, line_retire_held);
    m->self = nullptr;
}

}  // namespace kern
