// The periodic superblock sync: a timer one write-back interval ahead (on whole seconds, so
// that it joins other timers due then) wakes a thread that writes every dirty superblock.
#include "vfs/writeback/superblock_sync.h"
#include "base/sched_api.h"
#include "core/kernel/setting.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_record.h"
#include "irq_time/time/tick.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/classes/nice.h"
#include "sched/core/run_queue.h"
#include "vfs/objects/superblock.h"
#include "vfs/writeback/writeback.h"

namespace kern {

// The timer callback wakes the thread and arms the next firing itself, so a slow pass does not
// hold back the timer. Each return from the thread's sleep leads to one pass. Arming reads the
// interval afresh and does nothing while sync_task is null, so the start publishes the thread
// before it arms.
u32 superblock_sync_passes;

namespace {

wheel_timer sync_timer;
task_record* sync_task;

void superblock_sync_timer_fn(u32) {
    if (task_record* t = __atomic_load_n(&sync_task, __ATOMIC_ACQUIRE))
        task_wake(t);
    superblock_sync_timer_arm();
}

int superblock_sync_thread(void*) {
    task_nice_set(current_task(), 0);
    while (!system_thread_stop_requested()) {
        // Set before the stop test: a wake that lands between the test and the sleep puts the
        // state back to running, so the sleep returns instead of missing it.
        __atomic_store_n(&current_task()->run_state, s32(task_state_interruptible), __ATOMIC_SEQ_CST);
        if (system_thread_stop_requested()) {
            __atomic_store_n(&current_task()->run_state, s32(task_state_running), __ATOMIC_SEQ_CST);
            break;
        }
        sleep_timeout(0x7fffffff);
        sb_write_all_dirty();
        __atomic_fetch_add(&superblock_sync_passes, 1, __ATOMIC_RELAXED);
    }
    return 0;
}

}  // namespace

u32 superblock_sync_due(u32 now, u32 interval_cs) {
    if (!interval_cs)
        return 0;
    // With 100 ticks a second, now 1234 and an interval of 500 give 1734; the rest is 34, so the
    // result is 1800.
    u32 due = now + centiseconds_to_ticks(interval_cs);
    u32 rest = due % ticks_per_second;
    return rest ? due + (ticks_per_second - rest) : due;
}

void superblock_sync_timer_arm() {
    u32 due = superblock_sync_due(u32(tick_count_read()), __atomic_load_n(&writeback_interval_cs, __ATOMIC_RELAXED));
    // Setting the interval to 0 leaves a pending timer alone: it fires once more, wakes the thread
    // and is not armed again.
    if (!due || !__atomic_load_n(&sync_task, __ATOMIC_ACQUIRE))
        return;
    timer_modify(&sync_timer, due);
}

int superblock_sync_start() {
    wheel_timer_init(&sync_timer);
    sync_timer.callback = superblock_sync_timer_fn;
    task_record* t = system_thread_spawn(superblock_sync_thread, nullptr, -1, "sb-sync");
    if (is_err(t))
        return int(ptr_err(t));
    __atomic_store_n(&sync_task, t, __ATOMIC_RELEASE);
    task_wake(t);
    superblock_sync_timer_arm();
    return 0;
}

int writeback_interval_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    int r = setting_int_vector_minmax(e, write, buffer, length, position);
    if (!r && write)
        superblock_sync_timer_arm();
    return r;
}

}  // namespace kern
