// The suspend statistics: the counters, the failure rings and their text.
#include "services/sleep_statistics.h"

#include "base/lib/format.h"
#include "base/lib/string.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/debug_fs.h"
#include "sched/waits/mutex.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

sleep_statistics_record sleep_statistics;

namespace {

void ring_advance(s32* next) { *next = (*next + 1) % s32(sleep_failure_ring); }

const char* step_name(s32 step) {
    static const char* const names[] = {"",
                                        "freezing",
                                        "prepare",
                                        "suspend",
                                        "late suspend",
                                        "suspend without interrupts",
                                        "resume without interrupts",
                                        "early resume",
                                        "resume"};
    return step >= 1 && step <= 8 ? names[step] : "";
}

// Newest first: the slot before the next one to be written.
s32 newest(s32 next) { return (next + 1) % s32(sleep_failure_ring); }
s32 older(s32 next) { return next % s32(sleep_failure_ring); }

}  // namespace

void sleep_statistics_failed_device(const char* name) {
    sleep_statistics_record& s = sleep_statistics;
    strlcpy(s.devices[s.device_next], name ? name : "", sleep_device_name_size);
    ring_advance(&s.device_next);
}

void sleep_statistics_failed_errno(s32 err) {
    sleep_statistics_record& s = sleep_statistics;
    s.errors[s.error_next] = err;
    ring_advance(&s.error_next);
}

void sleep_statistics_failed_step(s32 step) {
    sleep_statistics_record& s = sleep_statistics;
    s.steps[s.step_next] = step;
    ring_advance(&s.step_next);
}

long sleep_statistics_show(char* page) {
    const sleep_statistics_record& s = sleep_statistics;
    const s32 dev = s.device_next, err = s.error_next, step = s.step_next;
    int n = snprintf(page, 4096,
                     "successes: %d\nfailures: %d\nfreezing failures: %d\nprepare failures: %d\n"
                     "suspend failures: %d\nlate suspend failures: %d\nsuspend without interrupts failures: %d\n"
                     "resume failures: %d\nearly resume failures: %d\nresume without interrupts failures: %d\n"
                     "last failures, newest first:\n  devices: %s, %s\n  errors: %d, %d\n  steps: %s, %s\n",
                     s.successes, s.failures, s.freeze_failures, s.prepare_failures, s.suspend_failures, s.late_failures,
                     s.noirq_failures, s.resume_failures, s.early_resume_failures, s.noirq_resume_failures,
                     s.devices[newest(dev)], s.devices[older(dev)], s.errors[newest(err)],
                     s.errors[older(err)], step_name(s.steps[newest(step)]),
                     step_name(s.steps[older(step)]));
    return n < 4096 ? n : 4095;
}

namespace {

int statistics_text(text_iterator* it, void*) {
    char* page = static_cast<char*>(sized_alloc(4096, alloc_kernel));
    if (!page) return -enomem;
    int err = text_write_bytes(it, page, u32(sleep_statistics_show(page)));
    object_free(page);
    return err;
}

int statistics_open(inode_record*, open_file* file) { return text_single_open(file, statistics_text, nullptr); }

const file_ops statistics_file_ops = {
    .seek = text_seek, .read = text_read, .open = statistics_open, .release = text_single_release};

sleeping_mutex publish_mutex = SLEEPING_MUTEX_INIT(publish_mutex);
bool published;

}  // namespace

void sleep_statistics_debug_publish() {
    mutex_acquire(&publish_mutex);
    if (!published && !is_err_or_null(debug_fs_file_create("sleep_statistics", 0444, nullptr, nullptr,
                                                           &statistics_file_ops)))
        published = true;
    mutex_release(&publish_mutex);
}

#if !KERN_IMAGE
void sleep_statistics_debug_forget() { published = false; }
#endif

}  // namespace kern
