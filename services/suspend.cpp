// Suspend to memory: the sequence and its test levels.
//
//   enter_sleep_state                      devices_suspend_and_platform_enter
//   ------------------------------------   ---------------------------------------------------
//   valid? mutex, sync, notifier 3          begin; console off; trace paused; devices suspend
//   freeze user tasks, kernel threads        [level 4]  prepare; late + no-interrupt phases
//     [level 5]                              prepare late  [level 3]
//   devices_suspend_and_platform_enter ->    CPUs 1-3 down  [level 2]
//   thaw; notifier 4; mutex released          interrupts off; core devices [level 1]; enter
//                                            ... and back up the same ladder in reverse
#include "services/suspend.h"

#include "base/assertion.h"
#include "base/delay.h"
#include "base/device_power.h"
#include "base/hw.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/wake_source.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/log/console.h"
#include "core/process/task_record.h"
#include "core/process/time_convert.h"
#include "irq_time/time/time_counter.h"
#include "irq_time/time/timekeeping.h"
#include "memory/pages/zone_setup.h"
#include "platform_soc/soc_pmu.h"
#include "sched/waits/completion.h"
#include "sched/waits/mutex.h"
#include "sched/work/work_queue.h"
#include "services/freezer.h"
#include "services/power_notifier.h"
#include "services/sleep_statistics.h"
#include "trace/function_trace.h"
#include "trace/events/power_events.h"
#include "trace/tracepoint.h"
#include "vfs/writeback/sync_calls.h"
#include "x86/task/thread.h"

namespace kern {

const char* const sleep_state_names[sleep_state_count] = {"on", "standby", nullptr, "mem"};
const char* const sleep_test_level_names[sleep_test_level_count] = {"none",       "core",    "processors",
                                                                    "platform",   "devices", "freezer"};

const sleep_platform_ops* sleep_platform_ops_ptr;
sleeping_mutex system_sleep_mutex = SLEEPING_MUTEX_INIT(system_sleep_mutex);
int sleep_test_level;
s64 sleep_last_seconds;

namespace {

void five_seconds() {
    for (int i = 0; i < 5000; i++) delay_us(1000);
}

completion_record sync_done = COMPLETION_INIT(sync_done);

void sleep_sync_work(work_item*) {
    sync_call();
    completion_signal(&sync_done);
}
work_item sync_item = WORK_ITEM_INIT(sleep_sync_work);

// Marks the running task so that the freezer passes over it while it waits for the mutex.
void sleep_mutex_acquire_unfrozen() {
    task_record* self = current_task();
    __atomic_fetch_or(&self->task_flags, task_flag_freezer_skip, __ATOMIC_SEQ_CST);
    mutex_acquire(&system_sleep_mutex);
    __atomic_fetch_and(&self->task_flags, ~task_flag_freezer_skip, __ATOMIC_SEQ_CST);
}

// Writes every file system back before freezing: 0, or -16 when the wait was ended first.
int sleep_sync() {
    log_printf(KERN_INFO "suspend: writing the file systems back\n");
    if ((work_busy_state(&sync_item) & 3) && completion_wait_killable(&sync_done)) return -ebusy;
    __atomic_store_n(&sync_done.done, 0u, __ATOMIC_RELEASE);
    system_work_enqueue(&sync_item);
    if (completion_wait_killable(&sync_done)) return -ebusy;
    log_printf(KERN_INFO "suspend: file systems written back\n");
    return 0;
}

bool console_switched;

void sleep_irqs_disable() { irq_disable(); }
void sleep_irqs_enable() { irq_enable(); }

}  // namespace

void (*sleep_test_pause)() = five_seconds;
int (*sleep_sync_run)() = sleep_sync;

int sleep_test_stop(int level) {
    if (sleep_test_level != level) return 0;
    log_printf(KERN_INFO "suspend test: holding at level %s\n", sleep_test_level_names[level]);
    sleep_test_pause();
    return 1;
}

void sleep_platform_ops_set(const sleep_platform_ops* ops) {
    sleep_mutex_acquire_unfrozen();
    sleep_platform_ops_ptr = ops;
    mutex_release(&system_sleep_mutex);
}

int sleep_state_valid(int state) {
    const sleep_platform_ops* ops = sleep_platform_ops_ptr;
    return ops && ops->valid && ops->valid(state) ? 1 : 0;
}

int sleep_valid_only_memory(int state) { return state == sleep_state_mem; }

int sleep_console_prepare() {
    // No virtual consoles here: the switch to console 62 always fails, and nothing is moved.
    console_switched = false;
    return 1;
}

void sleep_console_restore() {
    if (!console_switched) return;
    console_switched = false;
}

void sleep_time_marker(const char* word) {
    time_spec now;
    wall_time_read(&now);
    broken_down_time t{};
    seconds_to_broken_down_time(s32(now.seconds), 0, &t);
    log_printf(KERN_INFO "suspend: %s %d-%02d-%02d %02d:%02d:%02d.%09d UTC\n", word, t.year + 1900, t.month + 1, t.day,
               t.hour, t.minute, t.second, int(now.nanoseconds));
}

int devices_suspend_and_platform_enter(int state) {
    const sleep_platform_ops* ops = sleep_platform_ops_ptr;
    if (!ops) return -enosys;
    tracepoint_fire(tracepoint_suspend_state_event, u32(state));
    int err = ops->begin ? ops->begin(state) : 0;
    if (err) goto close;
    console_output_suspend_all();
    function_trace_pause_raise();
    soc_suspend_step_timing(1, 1);
    err = devices_suspend_start();
    if (err) {
        log_printf(KERN_ERR "suspend: some devices failed to suspend\n");
        goto recover;
    }
    if (sleep_test_stop(sleep_test_devices)) goto resume_devices;
    {
        bool wakeup = false;
        do {
            wakeup = false;
            err = ops->prepare ? ops->prepare() : 0;
            if (err) goto platform_finish;
            err = devices_suspend_end();
            if (err) {
                log_printf(KERN_ERR "suspend: some devices failed to power down\n");
                goto platform_finish;
            }
            soc_suspend_step_timing(1, 0);
            err = ops->prepare_late ? ops->prepare_late() : 0;
            if (err || sleep_test_stop(sleep_test_platform)) goto platform_wake;
            soc_suspend_step_timing(2, 1);
            err = secondary_cpus_take_down();
            soc_suspend_step_timing(2, 0);
            if (!err && !sleep_test_stop(sleep_test_processors)) {
                sleep_irqs_disable();
                KERN_ASSERT(!irqs_enabled());
                time_spec before{}, after{};
                int core = core_devices_suspend();
                wallclock_hw_read(&before);
                log_printf(KERN_DEBUG "suspend: core devices down\n");
                if (!core) {
                    wakeup = wakeup_pending();
                    if (!sleep_test_stop(sleep_test_core) && !wakeup) {
                        err = ops->enter(state);
                        __atomic_store_n(&wakeup_events_check_enabled, u8(0), __ATOMIC_RELEASE);
                    }
                    core_devices_resume();
                } else {
                    err = core;
                }
                wallclock_hw_read(&after);
                time_spec slept = timespec_normalize(s32(after.seconds - before.seconds),
                                                     s64(after.nanoseconds) - s64(before.nanoseconds));
                sleep_irqs_enable();
                KERN_ASSERT(irqs_enabled());
                sleep_last_seconds = slept.seconds;
                log_printf(KERN_INFO "suspend: slept %d s\n", int(slept.seconds));
            }
            soc_suspend_step_timing(3, 1);
            secondary_cpus_bring_back();
            soc_suspend_step_timing(3, 0);
        platform_wake:
            if (ops->wake) ops->wake();
            soc_suspend_step_timing(4, 1);
            devices_resume_start();
        platform_finish:
            if (ops->finish) ops->finish();
            if (wakeup) {
                err = -ebusy;
                break;
            }
        } while (!err && ops->suspend_again && ops->suspend_again());
    }
resume_devices:
    devices_resume_end();
    soc_suspend_step_timing(4, 0);
    function_trace_pause_lower();
    console_output_resume_all();
    goto close;
recover:
    if (ops->recover) ops->recover();
    goto resume_devices;
close:
    if (ops->end) ops->end();
    tracepoint_fire(tracepoint_suspend_state_event, idle_state_leaving);
    return err;
}

int enter_sleep_state(int state) {
    const int pmu_index = soc_pmu_state_index(31);
    if (state < 1 || state >= sleep_state_count) return -einval;
    bool entered = false;   // the residency accounting was told the state is being entered
    if (state == sleep_state_mem) {
        soc_pmu_state_residency(pmu_index, 1, 1);
        entered = true;
    }
    sleep_time_marker("entry");
    int err = 0;
    const sleep_platform_ops* ops = sleep_platform_ops_ptr;
    if (!ops || !ops->valid || !ops->valid(state)) {
        err = -enodev;
        goto failed;
    }
    if (!mutex_try_acquire(&system_sleep_mutex)) {
        err = -ebusy;
        goto failed;
    }
    if (sleep_sync_run()) {
        log_printf(KERN_ERR "suspend: the file systems were not written back\n");
        err = -ebusy;
        mutex_release(&system_sleep_mutex);
        goto failed;
    }
    log_printf(KERN_DEBUG "suspend: preparing for state %s\n", sleep_state_names[state]);
    if (!ops->enter) {
        err = -eperm;
        mutex_release(&system_sleep_mutex);
        goto failed;
    }
    sleep_console_prepare();
    err = power_notifier_call(power_event_suspend_prepare);
    if (err) goto unprepare;
    soc_suspend_step_timing(0, 1);
    err = processes_freeze();
    if (!err) {
        err = kernel_threads_freeze();
        if (err) processes_thaw();
    }
    soc_suspend_step_timing(0, 0);
    if (err) {
        sleep_statistics.freeze_failures++;
        sleep_statistics_failed_step(sleep_step_freeze);
        goto unprepare;
    }
    if (!sleep_test_stop(sleep_test_freezer)) {
        log_printf(KERN_DEBUG "suspend: entering state %s\n", sleep_state_names[state]);
        alloc_mask_restrict_io();
        err = devices_suspend_and_platform_enter(state);
        alloc_mask_restore();
    }
    log_printf(KERN_DEBUG "suspend: thawing tasks\n");
    soc_suspend_step_timing(5, 1);
    processes_thaw();
    soc_suspend_step_timing(5, 0);
    power_notifier_call(power_event_suspend_done);
    sleep_console_restore();
    mutex_release(&system_sleep_mutex);
    if (!err) {
        sleep_statistics.successes++;
        goto done;
    }
    goto failed;
unprepare:
    power_notifier_call(power_event_suspend_done);
    sleep_console_restore();
    mutex_release(&system_sleep_mutex);
failed:
    sleep_statistics.failures++;
    sleep_statistics_failed_errno(err);
done:
    // The state is reported left on every path that reported it entered.
    if (entered) soc_pmu_state_residency(pmu_index, 0, 0);
    sleep_time_marker("exit");
    return err;
}

}  // namespace kern
