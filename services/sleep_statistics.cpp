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
    static const char* const names[] = {"",           "freeze",        "prepare",        "suspend",     "suspend_late",
                                        "suspend_noirq", "resume_noirq", "resume_early", "resume"};
    return step >= 1 && step <= 8 ? names[step] : "";
}

// Newest first: the slot before the next one to be written.
s32 newest(s32 next) { return (next + 1) % s32(sleep_failure_ring); }
s32 older(s32 next) { return next % s32(sleep_failure_ring); }

}  // namespace

void sleep_statistics_failed_device(const char* name) {
    sleep_statistics_record& s = sleep_statistics;
    strlcpy(s.failed_devs[s.last_failed_dev], name ? name : "", sleep_device_name_size);
    ring_advance(&s.last_failed_dev);
}

void sleep_statistics_failed_errno(s32 err) {
    sleep_statistics_record& s = sleep_statistics;
    s.errno_ring[s.last_failed_errno] = err;
    ring_advance(&s.last_failed_errno);
}

void sleep_statistics_failed_step(s32 step) {
    sleep_statistics_record& s = sleep_statistics;
    s.failed_steps[s.last_failed_step] = step;
    ring_advance(&s.last_failed_step);
}

long sleep_statistics_show(char* page) {
    const sleep_statistics_record& s = sleep_statistics;
    const s32 dev = s.last_failed_dev, err = s.last_failed_errno, step = s.last_failed_step;
    int n = snprintf(page, 4096,
                     "success: %d\nfail: %d\nfailed_freeze: %d\nfailed_prepare: %d\nfailed_suspend: %d\n"
                     "failed_suspend_late: %d\nfailed_suspend_noirq: %d\nfailed_resume: %d\nfailed_resume_early: %d\n"
                     "failed_resume_noirq: %d\nfailures:\n  last_failed_dev:\t%-s\n\t\t\t%-s\n"
                     "  last_failed_errno:\t%-d\n\t\t\t%-d\n  last_failed_step:\t%-s\n\t\t\t%-s\n",
                     s.success, s.fail, s.failed_freeze, s.failed_prepare, s.failed_suspend, s.failed_suspend_late,
                     s.failed_suspend_noirq, s.failed_resume, s.failed_resume_early, s.failed_resume_noirq,
                     s.failed_devs[newest(dev)], s.failed_devs[older(dev)], s.errno_ring[newest(err)],
                     s.errno_ring[older(err)], step_name(s.failed_steps[newest(step)]),
                     step_name(s.failed_steps[older(step)]));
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
    if (!published && !is_err_or_null(debug_fs_file_create("suspend_stats", 0444, nullptr, nullptr,
                                                           &statistics_file_ops)))
        published = true;
    mutex_release(&publish_mutex);
}

#if !KERN_IMAGE
void sleep_statistics_debug_forget() { published = false; }
#endif

}  // namespace kern
