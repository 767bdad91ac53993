// The scanner thread, the run-mode and tuning settings and the counters, as attribute files
// of the kernel directory's memory/merging directory. Changes need the administrator
// capability: unmerging everything raises the writer's out-of-memory score.
#include "base/kernel_object.h"
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/identity/capability.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_record.h"
#include "memory/merging/merge.h"
#include "memory/reclaim/oom_kill.h"
#include "pseudofs/kofs.h"
#include "sched/classes/nice.h"
#include "sched/core/run_queue.h"
#include "services/freezer.h"

namespace kern {

u32 merge_run_mode = merge_run_stop;
u32 merge_pages_per_batch = 100;
u32 merge_sleep_ms = 20;

namespace {

task_record* merge_task;

bool scanner_should_run() {
    return (__atomic_load_n(&merge_run_mode, __ATOMIC_ACQUIRE) & merge_run_merge) &&
           !list_empty(&merge_scan_head.scan_link);
}

long u32_show(char* page, u32 v) { return snprintf(page, 4096, "%u\n", v); }

long run_show(kernel_object*, kobj_attribute*, char* page) { return u32_show(page, merge_run_mode); }
long run_store(kernel_object*, kobj_attribute*, const char* text, size_t count) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    return merge_run_mode_store(text, count);
}
long batch_show(kernel_object*, kobj_attribute*, char* page) { return u32_show(page, merge_pages_per_batch); }
long batch_store(kernel_object*, kobj_attribute*, const char* text, size_t count) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    return merge_u32_setting_store(&merge_pages_per_batch, text, count);
}
long sleep_show(kernel_object*, kobj_attribute*, char* page) { return u32_show(page, merge_sleep_ms); }
long sleep_store(kernel_object*, kobj_attribute*, const char* text, size_t count) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    return merge_u32_setting_store(&merge_sleep_ms, text, count);
}
long scans_show(kernel_object*, kobj_attribute*, char* page) { return u32_show(page, merge_cursor.scan_number); }
long shared_show(kernel_object*, kobj_attribute*, char* page) { return u32_show(page, merge_stats.shared); }
long sharing_show(kernel_object*, kobj_attribute*, char* page) { return u32_show(page, merge_stats.sharing); }
long unshared_show(kernel_object*, kobj_attribute*, char* page) { return u32_show(page, merge_stats.unshared); }
long volatile_show(kernel_object*, kobj_attribute*, char* page) { return u32_show(page, merge_volatile_count()); }

kobj_attribute run_attr = {{"run", 0644}, run_show, run_store};
kobj_attribute batch_attr = {{"pages_to_scan", 0644}, batch_show, batch_store};
kobj_attribute sleep_attr = {{"sleep_millisecs", 0644}, sleep_show, sleep_store};
kobj_attribute scans_attr = {{"full_scans", 0444}, scans_show, nullptr};
kobj_attribute shared_attr = {{"pages_shared", 0444}, shared_show, nullptr};
kobj_attribute sharing_attr = {{"pages_sharing", 0444}, sharing_show, nullptr};
kobj_attribute unshared_attr = {{"pages_unshared", 0444}, unshared_show, nullptr};
kobj_attribute volatile_attr = {{"pages_volatile", 0444}, volatile_show, nullptr};
kofs_attribute* merge_attrs[] = {&run_attr.attr,     &batch_attr.attr,    &sleep_attr.attr,
                                 &scans_attr.attr,   &shared_attr.attr,   &sharing_attr.attr,
                                 &unshared_attr.attr, &volatile_attr.attr, nullptr};

}  // namespace

u32 merge_volatile_count() {
    s64 v = s64(merge_stats.items) - merge_stats.shared - merge_stats.sharing - merge_stats.unshared;
    return v < 0 ? 0 : u32(v);
}

long merge_u32_setting_store(u32* setting, const char* text, size_t count) {
    char buffer[24];
    if (count == 0 || count >= sizeof buffer) return -einval;
    memcpy(buffer, text, count);
    buffer[count] = 0;
    u32 v;
    if (parse_uint32(buffer, 10, &v)) return -einval;
    __atomic_store_n(setting, v, __ATOMIC_RELEASE);
    return long(count);
}

long merge_run_mode_store(const char* text, size_t count) {
    u32 mode = 0;
    long r = merge_u32_setting_store(&mode, text, count);
    if (r < 0) return r;
    if (mode > merge_run_unmerge) return -einval;
    long result = long(count);
    mutex_acquire(&merge_scan_mutex);
    if (mode != merge_run_mode) {
        __atomic_store_n(&merge_run_mode, mode, __ATOMIC_RELEASE);
        if (mode == merge_run_unmerge) {
            // Breaking every shared page may need much memory: this writer goes first if not.
            s32 old = oom_adjustment_set(oom_adjust_max);
            int err = merge_unmerge_all();
            oom_adjustment_swap(oom_adjust_max, old);
            if (err) {
                __atomic_store_n(&merge_run_mode, merge_run_stop, __ATOMIC_RELEASE);
                result = err;
            }
        }
    }
    mutex_release(&merge_scan_mutex);
    if (merge_run_mode & merge_run_merge) wait_queue_wake(&merge_scan_wait, wake_mode_normal, 1, nullptr);
    return result;
}

int merge_scan_thread(void*) {
    task_make_freezable();
    task_nice_set(current_task(), 5);
    while (!system_thread_stop_requested()) {
        mutex_acquire(&merge_scan_mutex);
        if (scanner_should_run()) merge_scan_batch(__atomic_load_n(&merge_pages_per_batch, __ATOMIC_RELAXED));
        mutex_release(&merge_scan_mutex);
        task_freezing_check();
        if (scanner_should_run()) {
            long ticks = long((u64(__atomic_load_n(&merge_sleep_ms, __ATOMIC_RELAXED)) + 9) / 10);
            if (ticks > sleep_no_limit - 1) ticks = sleep_no_limit - 1;
            current_task()->run_state = task_state_interruptible;
            sleep_timeout(ticks);
        } else {
            wait_entry_record e;
            wait_entry_init(&e, current_task(), wake_entry_and_unlink);
            wait_entry_prepare(&merge_scan_wait, &e, u32(task_state_interruptible));
            if (!scanner_should_run() && !system_thread_stop_requested()) sleep_timeout(sleep_no_limit);
            wait_entry_finish(&merge_scan_wait, &e);
            task_freezing_check();
        }
    }
    return 0;
}

int merge_thread_start() {
    if (merge_task) return 0;
    if (merge_caches_init()) {
        log_printf(KERN_ERR "merging: no object caches\n");
        return -enomem;
    }
    task_record* t = system_thread_spawn(merge_scan_thread, nullptr, -1, "page_merge");
    if (is_err(t)) {
        log_printf(KERN_ERR "merging: no scanner thread\n");
        return -enomem;
    }
    merge_task = t;
    task_wake(t);
    return 0;
}

int merge_files_publish(kernel_object* kernel_dir) {
    kernel_object* mm = kernel_object_create_and_add("memory", kernel_dir);
    kernel_object* dir = mm ? kernel_object_create_and_add("merging", mm) : nullptr;
    if (!dir) return -enomem;
    return kofs_attr_files_create(dir, merge_attrs);
}

}  // namespace kern
