// The lockup and hung-task detectors on the real scheduler, with short periods set through
// their tunables: a spin of about 3 s with preemption off on CPU 2 is reported once as a soft lockup and
// not at all when it touches the watchdog; taking CPU 2 down stops its watch; a thread asleep
// uninterruptibly past two periods is reported once as hung.
#include "base/hw.h"
#include "base/image_test.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/kernel/setting.h"
#include "core/kernel/system_thread.h"
#include "sched/core/clock.h"
#include "sched/core/run_queue.h"
#include "services/hung_task.h"
#include "services/lockup_detector.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

u32 soft_reports_cpu2, hung_reports_sleeper;

bool has(const char* text, size_t len, const char* word) {
    size_t n = 0;
    while (word[n]) n++;
    for (size_t i = 0; i + n <= len; i++) {
        size_t k = 0;
        while (k < n && text[i + k] == word[k]) k++;
        if (k == n) return true;
    }
    return false;
}

// Counts the reports; everything else printed meanwhile is dropped.
void report_sink(const char* text, size_t len) {
    if (has(text, len, "soft lockup on CPU 2:")) __atomic_add_fetch(&soft_reports_cpu2, 1, __ATOMIC_RELAXED);
    if (has(text, len, "hung task: wd_sleeper (")) __atomic_add_fetch(&hung_reports_sleeper, 1, __ATOMIC_RELAXED);
}

// A write of the setting's file, as its handler sees it.
int setting_set(tunable_entry* e, const char* text) {
    size_t len = 0;
    while (text[len]) len++;
    u64 pos = 0;
    return e->handler(e, 1, const_cast<char*>(text), &len, &pos);
}

tunable_entry* watchdog_entry(const char* name) {
    for (tunable_entry* e = watchdog_table; e->name; e++)
        if (strcmp(e->name, name) == 0) return e;
    return nullptr;
}

tunable_entry* hung_task_entry(const char* name) {
    for (tunable_entry* e = hung_task_table; e->name; e++)
        if (strcmp(e->name, name) == 0) return e;
    return nullptr;
}

struct spin_run {
    bool touch;
    u32 done;
};

// The stamps count units of 2^30 ns: the spin lasts until three units have begun since it
// started (so the watch's stamp is at least three behind, past the threshold's two), then one
// second more for timer ticks to see it: between 3.1 and 4.3 s.
void spin_past_the_limit(void* p) {
    auto* run = static_cast<spin_run*>(p);
    preempt_disable();
    u64 start = clock_local_ns() >> 30;
    u64 end = 0;
    for (;;) {
        u64 now = clock_local_ns();
        if (!end && (now >> 30) >= start + 3) end = now + 1'000'000'000ull;
        if (end && now >= end) break;
        if (run->touch) soft_lockup_touch();
        cpu_relax();
    }
    preempt_enable();
    __atomic_store_n(&run->done, 1u, __ATOMIC_RELEASE);
}

u32 spin_reports(bool touch) {
    spin_run run{touch, 0};
    __atomic_store_n(&soft_reports_cpu2, 0u, __ATOMIC_RELAXED);
    if (is_err(system_thread_run(spin_past_the_limit, &run, "wd_spin", 2))) return ~0u;
    while (!__atomic_load_n(&run.done, __ATOMIC_ACQUIRE)) sleep_timeout_uninterruptible(5);
    sleep_timeout_uninterruptible(50);   // a timer tick after the spin
    return __atomic_load_n(&soft_reports_cpu2, __ATOMIC_RELAXED);
}

u32 sleeper_done;

void sleeper(void*) {
    sleep_timeout_uninterruptible(250);
    __atomic_store_n(&sleeper_done, 1u, __ATOMIC_RELEASE);
}

}  // namespace

KERN_IMAGE_TEST(lockup_watchdog_reports_a_spin_once_and_stops_with_its_cpu) {
    if (!image_slow_cases_here() || !cpu_is_online(2)) return;
    current_thread()->user_address_limit = ~0u;
    tunable_entry* enabled = watchdog_entry("watchdog_enabled");
    tunable_entry* threshold = watchdog_entry("watchdog_threshold");
    image_expect(enabled && threshold);
    if (!enabled || !threshold) return;
    s32 saved_threshold = watchdog_threshold;
    image_expect_eq(setting_set(threshold, "61"), -einval);
    image_expect_eq(setting_set(enabled, "2"), -einval);
    // Off, then on again: every CPU's timer starts afresh with the short period.
    image_expect_eq(setting_set(enabled, "0"), 0);
    image_expect(lockup_watch[2].thread == nullptr);
    image_expect_eq(setting_set(threshold, "1"), 0);
    image_expect_eq(setting_set(enabled, "1"), 0);
    image_expect_eq(watchdog_enabled, 1);

    log_set_sink(report_sink);
    u32 spun = spin_reports(false);
    u32 touched = spin_reports(true);
    log_set_sink(nullptr);
    image_expect_eq(spun, 1u);
    image_expect_eq(touched, 0u);

    image_expect(lockup_watch[2].thread != nullptr);
    image_expect_eq(cpu_take_down(2), 0);
    image_expect(lockup_watch[2].thread == nullptr);
    image_expect(!precise_timer_queued(&lockup_watch[2].timer));
    image_expect_eq(cpu_bring_up(2), 0);
    image_expect(lockup_watch[2].thread != nullptr);

    char text[12];
    snprintf(text, sizeof text, "%d", saved_threshold);
    image_expect_eq(setting_set(enabled, "0"), 0);
    image_expect_eq(setting_set(threshold, text), 0);
    image_expect_eq(setting_set(enabled, "1"), 0);
}

// Other tests leave idle threads asleep uninterruptibly (waiting for their next command):
// those are reported too at such a short period, so the budget is raised for the test.
KERN_IMAGE_TEST(hung_task_reports_a_long_uninterruptible_sleep_once) {
    if (!image_slow_cases_here()) return;
    current_thread()->user_address_limit = ~0u;
    tunable_entry* timeout = hung_task_entry("hung_task_timeout_secs");
    tunable_entry* warnings = hung_task_entry("hung_task_warnings");
    image_expect(timeout && warnings);
    if (!timeout || !warnings) return;
    u32 saved_timeout = hung_task_timeout_secs;
    s32 saved_warnings = hung_task_warnings;
    image_expect_eq(setting_set(timeout, "21474837"), -einval);
    image_expect_eq(setting_set(timeout, "-1"), -einval);
    image_expect_eq(hung_task_timeout_secs, saved_timeout);
    image_expect_eq(setting_set(warnings, "100000"), 0);

    hung_reports_sleeper = 0;
    log_set_sink(report_sink);
    // The write wakes the detector, which sleeps one second from now before its first scan.
    image_expect_eq(setting_set(timeout, "1"), 0);
    sleeper_done = 0;
    bool started = !is_err(system_thread_run(sleeper, nullptr, "wd_sleeper", -1));
    image_expect(started);
    while (started && !__atomic_load_n(&sleeper_done, __ATOMIC_ACQUIRE)) sleep_timeout_uninterruptible(5);
    sleep_timeout_interruptible(150);   // one more scan, the sleeper gone (this task awake)
    // No more reports, also from a scan still going, before the log is let through again.
    hung_task_warnings = 0;
    char text[12];
    snprintf(text, sizeof text, "%u", saved_timeout);
    image_expect_eq(setting_set(timeout, text), 0);
    sleep_timeout_interruptible(10);
    log_set_sink(nullptr);
    hung_task_warnings = saved_warnings;
    image_expect_eq(hung_reports_sleeper, 1u);
}

}  // namespace kern
