// The detector's life: the allocators' hooks, the boot option, the scan thread, turning off
// with the clean-up that follows, and the report file of the debug file system (0600: it
// shows kernel addresses and bytes of kernel memory).
#include "base/lib/boot_option.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_record.h"
#include "memory/leaks/leak_objects.h"
#include "memory/objects/leak_detector.h"
#include "pseudofs/debug_fs.h"
#include "sched/classes/nice.h"
#include "sched/core/run_queue.h"
#include "sched/work/work_queue.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

bool initialised;     // start-up made the records; threads and work may be used
task_record* scan_task;
work_item cleanup_work;
sleeping_mutex publish_mutex = SLEEPING_MUTEX_INIT(publish_mutex);
bool published;

void cleanup_run(work_item*) { leakdet_cleanup(); }

// The report walks the object list one referenced object at a time, under the scan mutex
// (a scan holds an object's lock while it looks objects up, the walk here the other way
// round) and a read-copy-update section; each step takes the tree lock only to move on. An
// object unlinked while the walk held it ends its links at itself: the walk then starts again
// from the head, at its position.
leakdet_object* referenced_from(list_node* n, u64 skip) {
    for (; n != &leakdet_object_list; n = n->next) {
        leakdet_object* o = list_entry(n, leakdet_object, object_link);
        if (skip) {
            skip--;
            continue;
        }
        if (leakdet_object_get(o)) return o;
    }
    return nullptr;
}

// The iterator's private word says whether start took the mutex: stop is called after a
// failed start too (with no record).
void* report_start(text_iterator* it, u64* position) {
    if (int err = mutex_acquire_signalable(&leakdet_scan_mutex)) return err_ptr<void>(err);
    it->private_data = &leakdet_scan_mutex;
    rcu_reader_enter();
    u32 tf = rwlock_read_acquire_irqsave(&leakdet_tree_lock);
    leakdet_object* o = referenced_from(leakdet_object_list.next, *position);
    rwlock_read_release_irqrestore(&leakdet_tree_lock, tf);
    return o;
}

void* report_next(text_iterator*, void* record, u64* position) {
    auto* prev = static_cast<leakdet_object*>(record);
    ++*position;
    u32 tf = rwlock_read_acquire_irqsave(&leakdet_tree_lock);
    leakdet_object* o = list_empty(&prev->object_link) ? referenced_from(leakdet_object_list.next, *position)
                                                       : referenced_from(prev->object_link.next, 0);
    rwlock_read_release_irqrestore(&leakdet_tree_lock, tf);
    leakdet_object_put(prev);
    return o;
}

void report_stop(text_iterator* it, void* record) {
    if (is_err(record) || !it->private_data) return;
    it->private_data = nullptr;
    rcu_reader_exit();
    mutex_release(&leakdet_scan_mutex);
    if (record) leakdet_object_put(static_cast<leakdet_object*>(record));
}

int report_show(text_iterator* it, void* record) {
    auto* o = static_cast<leakdet_object*>(record);
    char text[1024];
    u32 len = 0;
    {
        spinlock_irqsave_guard g(&o->lock);
        if (!(o->flags & leakdet_reported) || !leakdet_is_leak(o)) return 0;
        len = leakdet_object_show(o, text, sizeof text);
    }
    text_printf(it, "%.*s", int(len), text);
    return 0;
}

const text_iterator_ops report_iterator = {
    .start = report_start, .stop = report_stop, .next = report_next, .show = report_show};

long report_write(open_file*, const char* user_text, u32 count, s64* position) {
    if (!__atomic_load_n(&leakdet_enabled, __ATOMIC_ACQUIRE)) return -16;
    char text[64];
    u32 n = count < 63 ? count : 63;
    if (copy_from_user_space(text, user_text, n)) return -14;
    long r = leakdet_command(text, count);
    if (r > 0 && position) *position += r;
    return r;
}

const file_ops report_ops = {.seek = text_seek,
                             .read = text_read,
                             .write = report_write,
                             .open = leakdet_report_open,
                             .release = text_release};

}  // namespace

int leakdet_report_open(inode_record*, open_file* file) { return text_open(file, &report_iterator); }

// The CPUs with a per-CPU area of their own (the boot CPU's offset may be 0), as the root scan
// counts them.
void leakdet_track_percpu_as(const void* area, size_t size, allocation_flags flags) {
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (percpu_offsets[cpu] || cpu == 0) leakdet_object_create(uptr(per_cpu_ptr(area, cpu)), u32(size), 0, flags);
}

void leakdet_untrack_percpu_now(const void* area) {
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (percpu_offsets[cpu] || cpu == 0) leakdet_object_delete_at(uptr(per_cpu_ptr(area, cpu)));
}

void leakdet_cleanup_queue() {
    if (!initialised) return;
    work_item_init(&cleanup_work, cleanup_run);
    system_work_enqueue(&cleanup_work);
}

void leakdet_cleanup() {
    mutex_acquire(&leakdet_scan_mutex);
    bool had_thread = scan_task != nullptr;
    leakdet_thread_stop();
    mutex_release(&leakdet_scan_mutex);
    if (had_thread) return;
    // Nothing scans any more: every record goes.
    for (;;) {
        u32 tf = rwlock_read_acquire_irqsave(&leakdet_tree_lock);
        leakdet_object* o = list_empty(&leakdet_object_list)
                                ? nullptr
                                : list_entry(leakdet_object_list.next, leakdet_object, object_link);
        uptr address = o ? o->address : 0;
        rwlock_read_release_irqrestore(&leakdet_tree_lock, tf);
        if (!o) break;
        leakdet_object_delete_at(address);
    }
}

int leakdet_scan_thread(void*) {
    log_printf(KERN_INFO "leak detector: scan thread started\n");
    task_nice_set(current_task(), 10);
    // The first scan waits for start-up's own allocations to settle.
    for (long left = 6000; left > 0 && !system_thread_stop_requested();) {
        current_task()->run_state = task_state_interruptible;
        left = sleep_timeout(left);
    }
    while (!system_thread_stop_requested()) {
        mutex_acquire(&leakdet_scan_mutex);
        leakdet_scan();
        mutex_release(&leakdet_scan_mutex);
        for (long left = long(leakdet_scan_period_ticks); left > 0 && !system_thread_stop_requested();) {
            current_task()->run_state = task_state_interruptible;
            left = sleep_timeout(left);
        }
    }
    log_printf(KERN_INFO "leak detector: scan thread stopped\n");
    return 0;
}

int leakdet_thread_start() {
    if (scan_task || !initialised) return 0;
    task_record* t = system_thread_spawn(leakdet_scan_thread, nullptr, -1, "leak_scan");
    if (is_err(t)) {
        log_printf(KERN_ERR "leak detector: no scan thread\n");
        return -12;
    }
    scan_task = t;
    task_wake(t);
    return 0;
}

void leakdet_thread_stop() {
    if (!scan_task) return;
    system_thread_halt(scan_task);
    scan_task = nullptr;
}

void leakdet_early_setup(const char* line, size_t max) {
    u32 length = 0;
    const char* value = boot_option_value(line, max, "leak_detector", &length);
    if (value) {
        char word[8] = {};
        if (length < sizeof word) memcpy(word, value, length);
        if (length >= sizeof word || leakdet_boot_parameter(word))
            log_printf(KERN_INFO "leak detector: unknown option value ignored\n");
    }
    // Off unless the boot line asks for it; asked for, the hooks feed the early log from here.
    if (!leakdet_skip_disable) return;
    leakdet_early_begin();
    __atomic_store_n(&leakdet_enabled, true, __ATOMIC_RELEASE);
}

int leakdet_start() {
    if (!leakdet_skip_disable) return 0;
    if (int err = leakdet_init(true)) {
        log_printf(KERN_ERR "leak detector: no records\n");
        leakdet_disable();
        return err;
    }
    if (leakdet_early_replay()) {
        log_printf(KERN_ERR "leak detector: too many blocks before start-up's records; detector off\n");
        initialised = true;
        leakdet_disable();
        return -28;
    }
    initialised = true;
    leakdet_debug_publish();
    return leakdet_thread_start();
}

void leakdet_debug_publish() {
    if (!initialised || !debug_fs_ready()) return;
    mutex_acquire(&publish_mutex);
    if (!published && !is_err(debug_fs_file_create("leak_report", 0600, nullptr, nullptr, &report_ops)))
        published = true;
    mutex_release(&publish_mutex);
}

}  // namespace kern
