// Starting and stopping the lockup watchdog of a CPU: at the end of start-up on every CPU, as CPUs come
// and go, and when the enable switch or the threshold is written.
#include "base/init_calls.h"
#include "base/lib/format.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/kernel/setting.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "pseudofs/tunables.h"
#include "sched/classes/policy.h"
#include "sched/core/run_queue.h"
#include "sched/waits/mutex.h"
#include "sched/waits/notifier.h"
#include "services/lockup_detector.h"
#include "x86/interrupts/apic.h"

namespace kern {

namespace {

// Serialises the settings' writes with the starts and stops they cause.
sleeping_mutex settings_mutex = SLEEPING_MUTEX_INIT(settings_mutex);
// The counter error last logged: each different one once.
int counter_error_logged;

constexpr s32 switch_least = 0, switch_most = 1;
constexpr s32 threshold_least = 0, threshold_most = watchdog_threshold_most;

void counter_error_log(int cpu, int err) {
    if (err == counter_error_logged) return;
    counter_error_logged = err;
    if (err == -eopnotsupp)
        log_printf(KERN_INFO "watchdog: CPU %d: hard lockup detection not supported\n", cpu);
    else if (err == -enoent || err == -19)
        log_printf(KERN_INFO "watchdog: CPU %d: hard lockup detection not supported: no hardware events\n", cpu);
    else
        log_printf(KERN_ERR "watchdog: CPU %d: hard lockup counter failed: %d\n", cpu, err);
}

int counter_start(int cpu, lockup_watch_cpu* w) {
    if (w->counter) {
        if (w->counter->state < pmc_state_inactive) event_enable(w->counter);
        return 0;
    }
    watchdog_counter_attr.period_or_frequency = nmi_watchdog_period_cycles(u32(watchdog_threshold));
    pmc_event* e = event_kernel_counter_create(&watchdog_counter_attr, cpu, nullptr, hard_lockup_check);
    if (is_err(e)) {
        int err = int(ptr_err(e));
        counter_error_log(cpu, err);
        return err;
    }
    log_printf(KERN_INFO "watchdog: CPU %d: hard lockup detection enabled\n", cpu);
    w->counter = e;
    event_enable(e);
    return 0;
}

// A CPU's watch runs while it has its thread (the counter may be missing).
bool watch_running(int cpu) { return lockup_watch[cpu].thread != nullptr; }

}  // namespace

void hard_lockup_event_release(int cpu) {
    lockup_watch_cpu* w = &lockup_watch[cpu];
    pmc_event* e = w->counter;
    if (!e) return;
    w->counter = nullptr;
    event_disable(e);
    event_kernel_counter_release(e);
}

int lockup_watchdog_cpu_start(int cpu) {
    lockup_watch_cpu* w = &lockup_watch[cpu];
    int err = counter_start(cpu, w);
    if (w->thread) return err;
    precise_timer_init(&w->timer, clock_id_monotonic, precise_mode_rel | precise_mode_pinned);
    w->timer.routine = lockup_watchdog_timer;
    task_record* t = system_thread_spawn(lockup_watchdog_thread, reinterpret_cast<void*>(uptr(cpu)), -1,
                                         "watchdog/%d", cpu);
    if (is_err(t)) {
        log_printf(KERN_ERR "watchdog: CPU %d: no watchdog thread: %ld\n", cpu, ptr_err(t));
        if (!err) {
            hard_lockup_event_release(cpu);
            return int(ptr_err(t));
        }
        return err;
    }
    s32 top = 99;
    task_policy_set_kernel(t, 1, &top);
    system_thread_pin_cpu(t, cpu);
    __atomic_store_n(&w->soft_stamp, 0u, __ATOMIC_RELAXED);
    // The timer wakes the thread: a use of it is held until the timer is gone for good.
    task_record_get(t);
    __atomic_store_n(&w->thread, t, __ATOMIC_RELEASE);
    task_wake(t);
    return err;
}

void lockup_watchdog_cpu_stop(int cpu) {
    lockup_watch_cpu* w = &lockup_watch[cpu];
    task_record* t = w->thread;
    if (t) precise_timer_cancel(&w->timer);
    hard_lockup_event_release(cpu);
    if (!t) return;
    system_thread_halt(t);
    // A thread stopped on its first turn may have armed the timer after the cancel above.
    precise_timer_cancel(&w->timer);
    __atomic_store_n(&w->thread, static_cast<task_record*>(nullptr), __ATOMIC_RELEASE);
    task_record_put(t);
}

namespace {

void watchdog_all_start() {
    bool any = false;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        lockup_watchdog_cpu_start(cpu);
        // Without a counter the soft-lockup watch still runs: that is a started watchdog.
        any |= watch_running(cpu);
    }
    if (any)
        __atomic_store_n(&watchdog_enabled, 1, __ATOMIC_RELAXED);
    else
        log_printf(KERN_ERR "watchdog: failed to start on any CPU\n");
}

void watchdog_all_stop() {
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (cpu_is_online(cpu)) lockup_watchdog_cpu_stop(cpu);
    __atomic_store_n(&watchdog_enabled, 0, __ATOMIC_RELAXED);
}

}  // namespace

int lockup_watchdog_settings_write(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position) {
    mutex_acquire(&settings_mutex);
    int r = setting_int_vector_minmax(entry, write, buffer, length, position);
    if (write && !r) {
        cpus_hold_online();
        if (watchdog_enabled && watchdog_threshold) {
            __atomic_store_n(&watchdog_enabled, 0, __ATOMIC_RELAXED);
            watchdog_all_start();
        } else {
            watchdog_all_stop();
        }
        cpus_release_online();
    }
    mutex_release(&settings_mutex);
    return r;
}

tunable_entry watchdog_table[] = {
    {.name = "watchdog_enabled", .data = &watchdog_enabled, .max_length = 4, .mode = 0644,
     .handler = lockup_watchdog_settings_write, .bound_min = &switch_least, .bound_max = &switch_most},
    {.name = "watchdog_threshold", .data = &watchdog_threshold, .max_length = 4, .mode = 0644,
     .handler = lockup_watchdog_settings_write, .bound_min = &threshold_least, .bound_max = &threshold_most},
    {.name = "soft_lockup_panic", .data = &soft_lockup_panic, .max_length = 4, .mode = 0644,
     .handler = setting_int_vector_minmax, .bound_min = &switch_least, .bound_max = &switch_most},
    {.name = "hard_lockup_panic", .data = &hard_lockup_panic, .max_length = 4, .mode = 0644,
     .handler = setting_int_vector_minmax, .bound_min = &switch_least, .bound_max = &switch_most},
    {}};

namespace {

// CPUs coming and going. The watch stops while the CPU is still up, so that its thread can
// leave and its pinned timer is not handed to another CPU.
int watchdog_cpu_event(notify_block*, unsigned long event, void* data) {
    int cpu = int(reinterpret_cast<uptr>(data));
    switch (event & ~cpu_event_frozen) {
    case cpu_event_online:
    case cpu_event_down_failed:
        if (__atomic_load_n(&watchdog_enabled, __ATOMIC_RELAXED) && watchdog_threshold)
            lockup_watchdog_cpu_start(cpu);
        break;
    case cpu_event_prepare_down:
        lockup_watchdog_cpu_stop(cpu);
        break;
    default:
        break;
    }
    return notify_ok;
}

notify_block watchdog_cpu_block = {watchdog_cpu_event, nullptr, 0};

int lockup_watchdog_init() {
    if (!tunables_register_path("kernel", watchdog_table)) return -enomem;
    return 0;
}

}  // namespace

void lockup_watchdogs_start() {
    cpu_map_lock();
    cpu_notifier_add(&watchdog_cpu_block);
    if (watchdog_enabled && watchdog_threshold) watchdog_all_start();
    cpu_map_unlock();
}

KERN_INIT_CALL(lockup_watchdog_init);

}  // namespace kern
