// A sleep at the core level with the ext2 volume of the disk boot on the IDE drive: the drive
// flushes its cache as it suspends and is identified again as it resumes, with no device
// failing either way (host e2fsck -fn judges the volume afterwards).
#include "base/delay.h"
#include "base/image_test.h"
#include "base/wake_source.h"
#include "sched/core/run_queue.h"
#include "services/early_suspend.h"
#include "services/sleep_statistics.h"
#include "services/suspend.h"

namespace kern {

namespace {

int only_memory(int state) { return sleep_valid_only_memory(state); }
int never_entered(int) { return -5; }
const sleep_platform_ops disk_platform = {.valid = only_memory, .begin = nullptr, .prepare = nullptr,
                                          .prepare_late = nullptr, .enter = never_entered, .wake = nullptr,
                                          .finish = nullptr, .suspend_again = nullptr, .end = nullptr,
                                          .recover = nullptr};

}  // namespace

KERN_IMAGE_TEST(suspend_ide_disk_at_the_core_level) {
    if (!image_booted_with("test.ext2disk")) return;
    const sleep_statistics_record before = sleep_statistics;
    const sleep_platform_ops* const saved_platform = sleep_platform_ops_ptr;   // the machine's own
    sleep_platform_ops_set(&disk_platform);
    // Each level holds half a second, not the five a person watching would want.
    void (*const saved_pause)() = sleep_test_pause;
    sleep_test_pause = [] {
        for (int i = 0; i < 500; i++) delay_us(1000);
    };
    sleep_test_level = sleep_test_core;
    wakeup_release(&main_wake_lock);   // the display side off, as before any sleep
    image_expect_eq(enter_sleep_state(sleep_state_mem), 0);
    wakeup_hold(&main_wake_lock);
    sleep_test_level = sleep_test_none;
    sleep_platform_ops_set(saved_platform);
    sleep_test_pause = saved_pause;
    image_expect_eq(sleep_statistics.successes, before.successes + 1);
    image_expect_eq(sleep_statistics.suspend_failures, before.suspend_failures);
    image_expect_eq(sleep_statistics.resume_failures, before.resume_failures);
    image_expect_eq(cpu_online_word, 0xfu);
}

}  // namespace kern
