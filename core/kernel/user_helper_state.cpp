// Whether helper programs may start: the power-management and shutdown paths forbid them and
// wait for the running ones; users that must see helpers enabled while they work hold the
// read side of user_helpers_sem from a successful wait until they release it.
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "core/kernel/user_helper.h"
#include "sched/waits/rwsem.h"
#include "sched/waits/wait.h"
#include "services/freezer.h"

namespace kern {

rw_semaphore_record user_helpers_sem = RW_SEMAPHORE_INIT(user_helpers_sem);
wait_head_record user_helpers_state_waiters = WAIT_HEAD_INIT(user_helpers_state_waiters);
wait_head_record user_helpers_running_waiters = WAIT_HEAD_INIT(user_helpers_running_waiters);

constexpr long forbid_wait_ticks = 500;

int user_helpers_forbid(u32 state) {
    if (state == user_helpers_enabled) return -einval;
    rw_sem_write(&user_helpers_sem);
    __atomic_store_n(&user_helpers_state, state, __ATOMIC_RELEASE);
    rw_sem_release_write(&user_helpers_sem);
    if (!__atomic_load_n(&user_helpers_running, __ATOMIC_ACQUIRE)) return 0;
    wait_entry_record entry;
    wait_entry_init(&entry, current_task(), wait_entry_default_wake);
    long left = forbid_wait_ticks;
    for (;;) {
        wait_entry_prepare(&user_helpers_running_waiters, &entry, task_uninterruptible);
        if (!__atomic_load_n(&user_helpers_running, __ATOMIC_ACQUIRE) || !left) break;
        left = sleep_timeout(left);
    }
    wait_entry_finish(&user_helpers_running_waiters, &entry);
    if (!__atomic_load_n(&user_helpers_running, __ATOMIC_ACQUIRE)) return 0;
    user_helpers_set_disabled(user_helpers_enabled);
    return -eagain;
}

void user_helpers_set_disabled(u32 state) {
    rw_sem_write(&user_helpers_sem);
    __atomic_store_n(&user_helpers_state, state, __ATOMIC_RELEASE);
    wait_queue_wake(&user_helpers_state_waiters, wake_mode_normal, 1, nullptr);
    rw_sem_release_write(&user_helpers_sem);
}

void user_helpers_running_done() {
    if (__atomic_sub_fetch(&user_helpers_running, 1, __ATOMIC_ACQ_REL) == 0)
        wait_queue_wake(&user_helpers_running_waiters, wake_mode_normal, 1, nullptr);
}

int user_helpers_wait_enabled() {
    wait_entry_record entry;
    wait_entry_init(&entry, current_task(), wait_entry_default_wake);
    int result;
    for (;;) {
        rw_sem_read(&user_helpers_sem);
        wait_entry_prepare(&user_helpers_state_waiters, &entry, task_interruptible);
        u32 state = __atomic_load_n(&user_helpers_state, __ATOMIC_ACQUIRE);
        if (state == user_helpers_enabled) {
            result = 0;
            break;
        }
        rw_sem_release_read(&user_helpers_sem);
        if (state == user_helpers_disabled) {
            result = -eagain;
            break;
        }
        // Freezing: the state changes again once the freeze is over; the waiter may be
        // among the tasks being frozen.
        run_scheduler();
        task_freezing_check();
    }
    wait_entry_finish(&user_helpers_state_waiters, &entry);
    return result;
}

long user_helpers_wait_enabled_timed(long timeout) {
    if (timeout < 0) return -einval;
    wait_entry_record entry;
    wait_entry_init(&entry, current_task(), wait_entry_default_wake);
    for (;;) {
        rw_sem_read(&user_helpers_sem);
        wait_entry_prepare(&user_helpers_state_waiters, &entry, task_uninterruptible);
        bool enabled = __atomic_load_n(&user_helpers_state, __ATOMIC_ACQUIRE) == user_helpers_enabled;
        // A zero time left says "nothing held" to the caller, even when asked with no time at
        // all while helpers are enabled.
        if (enabled && timeout) break;
        rw_sem_release_read(&user_helpers_sem);
        if (!timeout) break;
        timeout = sleep_timeout(timeout);
        if (!timeout) break;
    }
    wait_entry_finish(&user_helpers_state_waiters, &entry);
    return timeout;
}

void user_helpers_read_release() { rw_sem_release_read(&user_helpers_sem); }

}  // namespace kern
