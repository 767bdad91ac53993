// The hung-task detector. A task in uninterruptible sleep whose switch count did not move
// between two scans has not run for a whole period: it is reported (a limited number of times
// in all) with its state and call stack.
#include "services/hung_task.h"

#include "base/init_calls.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/kernel/setting.h"
#include "core/kernel/system_thread.h"
#include "core/log/taint.h"
#include "core/process/process_id.h"
#include "core/process/task_life.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "irq_time/time/tick.h"
#include "pseudofs/tunables.h"
#include "sched/classes/nice.h"
#include "sched/core/run_queue.h"
#include "sched/core/tick.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/notifier.h"
#include "services/lockup_detector.h"

namespace kern {

// Ten minutes: longer than any legitimate uninterruptible wait, even of a slow disk on a
// loaded machine, so only tasks that are truly stuck get reported.
u32 hung_task_timeout_secs = 600;
u32 hung_task_check_count = 0x3fffff;
s32 hung_task_warnings = 10;
s32 hung_task_panic;
u8 hung_task_stopped;
task_record* hung_task_task;
long (*hung_task_sleep)(long ticks) = sleep_timeout_interruptible;

namespace {

// The list lock is left this often, so that a scan never holds it for long.
constexpr u32 scan_batch = 1024;
constexpr int taint_fatal_error = 7;

bool task_alive(const task_record* t) {
    return __atomic_load_n(&t->id_links[id_link_task].id, __ATOMIC_ACQUIRE) != nullptr;
}

void scan_enter() {
    rcu_reader_enter();
    rwlock_read_acquire(&task_list_lock);
}

void scan_exit() {
    rwlock_read_release(&task_list_lock);
    rcu_reader_exit();
}

// Gives the CPU a chance between two batches, standing on the two tasks: false when either
// exited meanwhile (its place in the lists is gone, so the scan ends).
bool scan_pause(task_record* leader, task_record* t) {
    task_record_get(leader);
    task_record_get(t);
    scan_exit();
    voluntary_resched();
    scan_enter();
    bool alive = task_alive(leader) && task_alive(t);
    task_record_put(t);
    task_record_put(leader);
    return alive;
}

void task_check(task_record* t, u32 timeout) {
    // The boot task gives its CPU to the idle task for good and sleeps uninterruptibly for ever:
    // by design, not hung.
    if (t->id_number == 0) return;
    if (t->task_flags & (task_flag_frozen | task_flag_freezer_skip)) return;
    u32 switches = t->voluntary_switches + t->involuntary_switches;
    if (switches == 0) return;   // it never ran
    if (switches != t->hung_switch_count) {
        t->hung_switch_count = switches;
        return;
    }
    // Hung: still tracked once the reports are spent, but nothing more is done.
    if (!hung_task_warnings) return;
    hung_task_warnings--;
    log_printf(KERN_ERR "hung task: %s (pid %d) blocked for more than %u s\n", t->command_name, t->id_number,
               timeout);
    log_printf(KERN_ERR "hung task: writing 0 to kernel/hung_task_timeout_secs switches these reports off\n");
    task_print_state(t);
    // The report is long, but no CPU is locked up.
    lockup_detectors_touch();
    if (hung_task_panic) panic_halt("hung task: %s (pid %d) blocked", t->command_name, t->id_number);
}

}  // namespace

void hung_task_scan(u32 timeout) {
    if (taint_flag_test(taint_fatal_error) || __atomic_load_n(&hung_task_stopped, __ATOMIC_ACQUIRE)) return;
    u32 left = __atomic_load_n(&hung_task_check_count, __ATOMIC_RELAXED);
    u32 batch = scan_batch;
    scan_enter();
    for (list_node* n = all_tasks.next; n != &all_tasks; n = n->next) {
        task_record* leader = container_of(n, task_record, all_tasks_link);
        task_record* t = leader;
        do {
            if (!left--) goto out;
            if (!--batch) {
                batch = scan_batch;
                if (!scan_pause(leader, t)) goto out;
            }
            if (__atomic_load_n(&t->run_state, __ATOMIC_RELAXED) == s32(task_uninterruptible)) task_check(t, timeout);
            t = thread_group_next(t);
        } while (t != leader);
    }
out:
    scan_exit();
}

u32 hung_task_period_wait() {
    for (;;) {
        u32 t = __atomic_load_n(&hung_task_timeout_secs, __ATOMIC_RELAXED);
        long ticks = t ? long(t) * long(ticks_per_second) : sleep_no_limit;
        if (!hung_task_sleep(ticks)) return t;
    }
}

int hung_task_thread(void*) {
    task_nice_set(current_task(), 0);
    for (;;) hung_task_scan(hung_task_period_wait());
    return 0;
}

int hung_task_timeout_write(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position) {
    int r = setting_int_vector_minmax(entry, write, buffer, length, position);
    if (write && !r) {
        task_record* t = __atomic_load_n(&hung_task_task, __ATOMIC_ACQUIRE);
        if (t) task_wake(t);
    }
    return r;
}

int hung_task_panic_notify(notify_block*, unsigned long, void*) {
    __atomic_store_n(&hung_task_stopped, u8(1), __ATOMIC_RELEASE);
    return 0;
}

namespace {
constexpr s32 zero = 0, one = 1, count_most = 0x7fffffff;
constexpr s32 timeout_most = s32(hung_task_timeout_most);

}  // namespace

// The time-out is stored unsigned; its limits keep it within the signed range the handler uses.
tunable_entry hung_task_table[] = {
    {.name = "hung_task_timeout_secs", .data = &hung_task_timeout_secs, .max_length = 4, .mode = 0644,
     .handler = hung_task_timeout_write, .bound_min = &zero, .bound_max = &timeout_most},
    {.name = "hung_task_check_count", .data = &hung_task_check_count, .max_length = 4, .mode = 0644,
     .handler = setting_int_vector_minmax, .bound_min = &zero, .bound_max = &count_most},
    {.name = "hung_task_warnings", .data = &hung_task_warnings, .max_length = 4, .mode = 0644,
     .handler = setting_int_vector_minmax, .bound_min = &zero, .bound_max = &count_most},
    {.name = "hung_task_panic", .data = &hung_task_panic, .max_length = 4, .mode = 0644,
     .handler = setting_int_vector_minmax, .bound_min = &zero, .bound_max = &one},
    {}};

namespace {

notify_block hung_task_panic_block = {hung_task_panic_notify, nullptr, 0};

int hung_task_init() {
    if (!tunables_register_path("kernel", hung_task_table)) return -enomem;
    panic_chain_add(&hung_task_panic_block);
    task_record* t = system_thread_spawn(hung_task_thread, nullptr, -1, "hung_task");
    if (is_err(t)) return int(ptr_err(t));
    __atomic_store_n(&hung_task_task, t, __ATOMIC_RELEASE);
    task_wake(t);
    return 0;
}

}  // namespace

KERN_INIT_CALL(hung_task_init);

}  // namespace kern
