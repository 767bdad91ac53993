#pragma once
// The interruptible sleep of the descriptor reads and writes: the caller holds the queue's
// lock with interrupts off and names the condition it waits for.
#include "base/hw.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "sched/waits/wait.h"
#include "x86/task/thread.h"

namespace kern {

// Host tests cannot enter the scheduler: when set, called (queue lock released, interrupts
// on) in place of the sleep.
extern void (*event_sleep_hook)(wait_head_record* queue);

inline bool event_signal_pending() { return thread_flag_test(current_task()->stack, tif_signal_pending); }

// 0 once ready() holds, -512 when a signal came first. The lock held is the queue's own, or
// another one (held) that its wakers hold too; it is released around each sleep.
template <class Ready>
int event_wait_locked(wait_head_record* q, Ready ready, spinlock* held = nullptr) {
    if (ready()) return 0;
    wait_entry_record w;
    wait_entry_init(&w, current_task(), wait_entry_default_wake);
    spinlock* lock = held ? held : &q->lock;
    // The host seam wakes nobody: its waits are not queued.
    if (!event_sleep_hook) {
        if (held) wait_entry_add(q, &w);
        else list_add_tail(&w.link, &q->entries);
    }
    int rc = 0;
    for (;;) {
        __atomic_store_n(&current_task()->run_state, s32(task_interruptible), __ATOMIC_SEQ_CST);
        if (ready()) break;
        if (event_signal_pending()) {
            rc = -512;
            break;
        }
        spinlock_release(lock);
        irq_enable();
        if (event_sleep_hook) event_sleep_hook(q);
        else run_scheduler();
        irq_disable();
        spinlock_acquire(lock);
    }
    __atomic_store_n(&current_task()->run_state, s32(task_running), __ATOMIC_SEQ_CST);
    if (held) wait_entry_remove(q, &w);
    else if (!list_empty(&w.link)) list_del_init(&w.link);
    return rc;
}

}  // namespace kern
