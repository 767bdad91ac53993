// Suspend test levels on four CPUs, driven by /bin/suspend_probe through the power files: at
// every level from devices down the devices suspend with every user task frozen, at the
// processor and core levels CPUs 1-3 go down and come back, at the core level the interrupt
// controllers, time keeping, machine checks and range registers suspend and resume for real,
// and no level reaches the platform's entry. A held wake lock keeps the sleep worker off.
// The case puts a platform table of its own in place of the machine's (valid for the memory
// state only, counting entries that no level may reach). Freezing waits for running kernel
// helpers, so the probe is not waited for as one: it writes its verdict to a file of the case.
#include "base/device_power.h"
#include "base/delay.h"
#include "base/image_test.h"
#include "base/kernel_object.h"
#include "base/lib/parse.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/rwlock.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "pseudofs/kofs.h"
#include "sched/core/run_queue.h"
#include "sched/waits/notifier.h"
#include "services/freezer.h"
#include "services/sleep_statistics.h"
#include "services/suspend.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

namespace {

int entries;
int only_memory(int state) { return sleep_valid_only_memory(state); }
int enter(int) {
    entries++;
    return 0;
}
const sleep_platform_ops image_platform = {.valid = only_memory, .begin = nullptr, .prepare = nullptr,
                                           .prepare_late = nullptr, .enter = enter, .wake = nullptr,
                                           .finish = nullptr, .suspend_again = nullptr, .end = nullptr,
                                           .recover = nullptr};

u32 levels_suspended;   // bit per test level at which the device suspended
u32 levels_resumed;
int unfrozen_user_tasks, frozen_user_tasks;

int check_frozen(device_power_record*) {
    levels_suspended |= 1u << sleep_test_level;
    rwlock_read_guard g(task_list_lock);
    list_for_each_entry(leader, &all_tasks, task_record, all_tasks_link) {
        task_record* t = leader;
        do {
            const u32 f = __atomic_load_n(&t->task_flags, __ATOMIC_ACQUIRE);
            if (!(f & (task_flag_kernel_thread | task_flag_exiting)) && t != current_task()) {
                if (f & task_flag_frozen) {
                    frozen_user_tasks++;
                } else if (!(f & task_flag_freezer_skip)) {   // a skip-flagged wait counts as frozen
                    unfrozen_user_tasks++;
                    log_printf(KERN_INFO "suspend test: %s runs, flags %#x\n", t->command_name, f);
                }
            }
            t = thread_group_next(t);
        } while (t != leader);
    }
    return 0;
}
int resumed(device_power_record*) {
    levels_resumed |= 1u << sleep_test_level;
    return 0;
}
const device_power_ops recorder_ops = {.prepare = nullptr, .suspend = check_frozen, .suspend_late = nullptr,
                                       .suspend_noirq = nullptr, .resume_noirq = nullptr, .resume_early = nullptr,
                                       .resume = resumed, .complete = nullptr};
device_power_record recorder = {"image_recorder", &recorder_ops, {}, 0};

int cpus_down, cpus_up;
int hear_cpu(notify_block*, unsigned long event, void*) {
    if (event == (cpu_event_dead | cpu_event_frozen)) __atomic_fetch_add(&cpus_down, 1, __ATOMIC_SEQ_CST);
    if (event == (cpu_event_online | cpu_event_frozen)) __atomic_fetch_add(&cpus_up, 1, __ATOMIC_SEQ_CST);
    return notify_done;
}
notify_block cpu_listener = {.callback = hear_cpu, .next = nullptr, .priority = 0};

volatile int verdict = -1;
long verdict_store(kernel_object*, kobj_attribute*, const char* text, size_t count) {
    u32 v;
    if (parse_uint32(text, 10, &v)) return -einval;
    verdict = int(v);
    return long(count);
}
kobj_attribute verdict_attr = {{"verdict", 0200}, nullptr, verdict_store};

}  // namespace

KERN_IMAGE_TEST(suspend_test_levels_through_the_power_files) {
    if (!image_booted_with("test.rootmount")) return;
    image_expect_eq(cpu_online_word, 0xfu);
    const s32 successes = sleep_statistics.successes, failures = sleep_statistics.failures;
    device_power_register(&recorder);
    cpu_map_lock();
    cpu_notifier_add(&cpu_listener);
    cpu_map_unlock();
    const sleep_platform_ops* const saved_platform = sleep_platform_ops_ptr;   // the machine's own
    sleep_platform_ops_set(&image_platform);
    // Each level holds half a second, not the five a person watching would want.
    void (*const saved_pause)() = sleep_test_pause;
    sleep_test_pause = [] {
        for (int i = 0; i < 500; i++) delay_us(1000);
    };

    kernel_object* dir = kernel_object_create_and_add("suspend_probe", nullptr);
    image_expect(dir && kofs_attr_file_create(dir, &verdict_attr.attr) == 0);
    static const char* const argv[] = {"/bin/suspend_probe", nullptr};
    static const char* const envp[] = {nullptr};
    user_helper_request* r = user_helper_prepare("/bin/suspend_probe", argv, envp, 0xd0);
    image_expect(r != nullptr);
    if (r) {
        user_helper_set_hooks(r, probe_console_hook, nullptr, nullptr);
        image_expect_eq(user_helper_run(r, user_helper_mode_exec), 0);
        for (int i = 0; i < 3000 && verdict < 0; i++) sleep_timeout_uninterruptible(10);   // five minutes
    }
    image_expect_eq(verdict, 42);
    if (dir) {
        kernel_object_del(dir);
        kernel_object_put(dir);
    }

    sleep_platform_ops_set(saved_platform);
    sleep_test_pause = saved_pause;
    cpu_map_lock();
    cpu_notifier_remove(&cpu_listener);
    cpu_map_unlock();
    device_power_unregister(&recorder);

    // Devices at levels 4 to 1, never at the freezer level; CPUs at 2 and 1; no entry.
    image_expect_eq(levels_suspended, 0x1eu);
    image_expect_eq(levels_resumed, 0x1eu);
    image_expect_eq(unfrozen_user_tasks, 0);
    image_expect(frozen_user_tasks > 0);
    image_expect(cpus_down >= 6);
    image_expect_eq(cpus_up, cpus_down);
    image_expect_eq(cpu_online_word, 0xfu);
    image_expect_eq(entries, 0);
    image_expect(sleep_statistics.successes - successes >= 6);
    image_expect_eq(sleep_statistics.failures, failures);
    image_expect_eq(freeze_in_progress_count, 0);
}

}  // namespace kern
