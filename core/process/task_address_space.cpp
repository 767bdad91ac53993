// The task side of address spaces: leaving one at exit (child-tid clearing, the vfork
// completion), choosing a new owner, taking a task's space for inspection, and the program file
// a space was made from.
#include "base/rwlock.h"
#include "base/spinlock.h"
#include "base/user_copy.h"
#include "core/process/task_address_space.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"
#include "sched/waits/completion.h"
#include "sched/user_locks/user_lock.h"
#include "sched/user_locks/user_lock_pi.h"
#include "sched/waits/rwsem.h"
#include "vfs/exec/core_dump.h"
#include "vfs/files/open_file.h"
#include "x86/paging/page_table.h"

namespace kern {

address_space_record* task_address_space_get(task_record* task) {
    spinlock_irqsave_guard g(&task->task_pointer_lock);
    address_space_record* space = task->own_address_space;
    if (!space || (task->task_flags & task_flag_kernel_thread)) return nullptr;
    __atomic_fetch_add(&space->user_count, 1, __ATOMIC_RELAXED);
    return space;
}

void address_space_release_on_exit(task_record* task, address_space_record* space) {
    // Locks the thread still holds: waiters learn that the owner died.
    if (task->robust_lock_list) {
        user_lock_exit_robust_walk(task);
        task->robust_lock_list = 0;
    }
    if (!list_empty(&task->inherit_state_list)) user_lock_exit_pi_states(task);
    if (task->vfork_waiter) {
        completion_record* done;
        {
            spinlock_irqsave_guard g(&task->task_pointer_lock);
            done = task->vfork_waiter;
            task->vfork_waiter = nullptr;
        }
        if (done) completion_signal(done);
    }
    if (task->exit_tid_address) {
        // A thread killed by a signal leaves the word: its process is going anyway.
        if (!(task->task_flags & task_flag_signaled) && space &&
            __atomic_load_n(&space->user_count, __ATOMIC_RELAXED) > 1) {
            // The thread joining this one sleeps on the word: clear it and wake it.
            u32* word = reinterpret_cast<u32*>(uptr(task->exit_tid_address));
            user_write_4(word, 0);
            user_lock_wake(word, user_lock_flag_shared, 1, user_lock_bitset_any);
        }
        task->exit_tid_address = 0;
    }
}

namespace {

bool uses(task_record* t, address_space_record* space) { return t->own_address_space == space; }

task_record* owner_search(task_record* p, address_space_record* space) {
    list_for_each_entry(c, &p->children, task_record, sibling_link) if (uses(c, space)) return c;
    if (p->natural_parent) {
        list_for_each_entry(c, &p->natural_parent->children, task_record, sibling_link) if (c != p && uses(c, space))
            return c;
    }
    list_for_each_entry(leader, &all_tasks, task_record, all_tasks_link) {
        task_record* t = leader;
        do {
            if (t != p && uses(t, space)) return t;
            t = thread_group_next(t);
        } while (t != leader);
    }
    return nullptr;
}

}  // namespace

void address_space_owner_set(address_space_record* space, task_record* task) { space->owner = task; }

void address_space_owner_update(address_space_record* space) {
    task_record* p = current_task();
    if (space->owner != p) return;
    if (__atomic_load_n(&space->user_count, __ATOMIC_RELAXED) <= 1) {
        space->owner = nullptr;
        return;
    }
    rwlock_read_guard g(&task_list_lock);
    space->owner = owner_search(p, space);
}

void address_space_leave(task_record* task) {
    address_space_record* space = task->own_address_space;
    address_space_release_on_exit(task, space);
    if (!space) return;
    // A dump of this space counted this thread: it waits until the dump has read its registers.
    // The look and the leaving below happen under the region semaphore, so the dumper counts
    // exactly the threads that will come.
    rw_sem_read(&space->region_sem);
    if (space->core_state) core_dump_join(task, space);
    // The space stays this task's lazily loaded one until the next switch, which drops it.
    __atomic_fetch_add(&space->structural_count, 1, __ATOMIC_RELAXED);
    if (task->active_address_space != space) __builtin_trap();
    {
        spinlock_irqsave_guard g(&task->task_pointer_lock);
        task->own_address_space = nullptr;
        if (this_cpu(tlb_state_mode) == tlb_mode_active) this_cpu(tlb_state_mode) = tlb_mode_lazy;
    }
    rw_sem_release_read(&space->region_sem);
    address_space_owner_update(space);
    address_space_put(space);
}

void exe_file_set(address_space_record* space, open_file* file) {
    if (file) file_get(file);
    open_file* old = space->exe_file;
    space->exe_file = file;
    space->exe_map_count = 0;
    if (old) file_put(old);
}

open_file* address_space_exe_file_get(address_space_record* space) {
    rw_sem_read(&space->region_sem);
    open_file* file = space->exe_file;
    if (file) file_get(file);
    rw_sem_release_read(&space->region_sem);
    return file;
}

}  // namespace kern
