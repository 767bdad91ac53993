#pragma once
// The task freezer: before the system sleeps, every user task and every freezable kernel
// thread parks itself at a safe point in the frozen state, and stays there until thawed.
// User tasks are asked with a fake signal wake-up (they freeze on their way through signal
// delivery), kernel threads with a plain wake-up (they freeze at their loops' freezing checks).
#include "base/spinlock.h"
#include "base/types.h"
#include "core/process/task_record.h"

namespace kern {

// Freeze requests in force: the system freeze counts once, the group freezer adds its own.
// Atomic; the freezing check reads it first and stops there while it is 0.
extern s32 freeze_in_progress_count;
// User tasks are being frozen; freezable kernel threads too. Written only by the task that
// runs the suspend sequence.
extern u8 user_freezing;
extern u8 kernel_threads_freezing;
// Orders a task's frozen flag against freeze requests and thaws.
extern spinlock freezer_lock;
// The limit of one freezing pass, in milliseconds.
extern u32 freeze_timeout_ms;
// Set while user space is frozen: the page allocator fails rather than kill a task.
extern u8 oom_killer_off;
// The wait between two passes of the freezing loop (a short sleep; tests put in their own).
extern void (*freeze_pass_pause)();

bool task_should_freeze(task_record* task);
// Parks the running task in the frozen state until it may thaw; whether it was frozen. With
// check_stop, a kernel thread asked to stop leaves at once.
bool task_frozen_wait(bool check_stop);

// The freezing check of a safe point: one load while nothing freezes.
inline bool task_freezing_check() {
    if (__atomic_load_n(&freeze_in_progress_count, __ATOMIC_ACQUIRE) == 0) return false;
    if (!task_should_freeze(current_task())) return false;
    return task_frozen_wait(false);
}

// Lets the running kernel thread be frozen, then checks at once.
bool task_make_freezable();
// Asks one task to freeze; true when it was asked.
bool task_freeze_kick(task_record* task);
// Wakes the task if it is frozen; it clears its flag itself on its way out.
void task_thaw(task_record* task);

// One freezing pass over every task (user tasks only, or freezable kernel threads and
// work queues too): 0, or -16 on a time-out or a pending wake-up event.
int tasks_freeze_loop(bool user_only);
int processes_freeze();
void processes_thaw();
int kernel_threads_freeze();
void kernel_threads_thaw();

}  // namespace kern
