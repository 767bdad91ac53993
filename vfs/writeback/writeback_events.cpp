// The write-back trace events: four classes for the flusher's passes, its life, the inodes it
// writes or puts back, and the inodes it selects. A device is named by 32 bytes of text.
#include "vfs/writeback/writeback_events.h"

#include "memory/cache/dirty_limits.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "trace/events/event_class.h"
#include "vfs/objects/inode.h"
#include "vfs/writeback/backing_device.h"

namespace kern {

KERN_TRACEPOINT_DEFINE(writeback_pass_done);
KERN_TRACEPOINT_DEFINE(writeback_flusher_start);
KERN_TRACEPOINT_DEFINE(writeback_flusher_stop);
KERN_TRACEPOINT_DEFINE(writeback_wake_background);
KERN_TRACEPOINT_DEFINE(writeback_no_work_item);
KERN_TRACEPOINT_DEFINE(writeback_wake_flusher);
KERN_TRACEPOINT_DEFINE(writeback_wake_forker);
KERN_TRACEPOINT_DEFINE(writeback_device_registered);
KERN_TRACEPOINT_DEFINE(writeback_device_unregistered);
KERN_TRACEPOINT_DEFINE(writeback_device_congestion_wait);
KERN_TRACEPOINT_DEFINE(writeback_zone_congestion_wait);
KERN_TRACEPOINT_DEFINE(writeback_thresholds_computed);
KERN_TRACEPOINT_DEFINE(writeback_inode_written);
KERN_TRACEPOINT_DEFINE(writeback_inode_requeued);
KERN_TRACEPOINT_DEFINE(writeback_inodes_selected);

// Backing devices have no device-model device of their own yet (a registered record stands
// for itself): the name it was registered under serves, a block device's number.
const char* backing_device_trace_name(const backing_device_record* d) {
    if (!d) return "";
    return d->name ? d->name : "";
}

namespace {

constexpr const char* writeback_system = "writeback";
constexpr event_field device_name_field = {"char[32]", "name", 12, 32, 0, false, false, true};

struct pages_written_layout {
    static constexpr event_field fields[] = {{"long", "pages", 12, 4, 1}};
    static constexpr u32 fixed_size = 16;
};
struct device_layout {
    static constexpr event_field fields[] = {device_name_field};
    static constexpr u32 fixed_size = 44;
    template <typename F>
    static void values(F f, const backing_device_record* d) {
        f(backing_device_trace_name(d));
    }
};
struct congestion_wait_layout {
    static constexpr event_field fields[] = {{"unsigned int", "usec_timeout", 12, 4}, {"unsigned int", "usec_delayed", 16, 4}};
    static constexpr u32 fixed_size = 20;
};
// A global counter as a page count: the per-CPU parts not yet folded may leave it below 0.
u32 counter_pages(int item) {
    long n = global_stat_read(item);
    return n > 0 ? u32(n) : 0;
}
struct global_dirty_layout {
    static constexpr event_field fields[] = {
        {"unsigned long", "dirty", 12, 4},       {"unsigned long", "writeback", 16, 4},
        {"unsigned long", "unstable", 20, 4},    {"unsigned long", "background_thresh", 24, 4},
        {"unsigned long", "dirty_thresh", 28, 4}, {"unsigned long", "dirty_limit", 32, 4},
        {"unsigned long", "dirtied", 36, 4},     {"unsigned long", "written", 40, 4}};
    static constexpr u32 fixed_size = 44;
    template <typename F>
    static void values(F f, u32 background, u32 hard) {
        f(counter_pages(stat_file_dirty), counter_pages(stat_writeback), counter_pages(stat_unstable), background, hard,
          __atomic_load_n(&dirty_limit_smoothed_pages, __ATOMIC_RELAXED), counter_pages(stat_dirtied),
          counter_pages(stat_written));
    }
};
struct single_inode_layout {
    static constexpr event_field fields[] = {device_name_field,
                                             {"unsigned long", "inode", 44, 4},
                                             {"unsigned long", "state", 48, 4, 0, false, true},
                                             {"unsigned long", "dirtied", 52, 4},
                                             {"unsigned long", "cursor", 56, 4},
                                             {"long", "budget", 60, 4, 1},
                                             {"unsigned long", "written", 64, 4, 1}};
    static constexpr u32 fixed_size = 68;
    template <typename F>
    static void values(F f, const backing_device_record* d, const inode_record* inode, s32 budget, s32 left) {
        const file_mapping_record* m = inode->mapping;
        f(backing_device_trace_name(d), inode->number, inode->state, inode->dirtied_time,
          m ? m->writeback_cursor : 0u, budget, budget - left);
    }
};
struct queue_layout {
    static constexpr event_field fields[] = {device_name_field,
                                             {"unsigned long", "oldest", 44, 4},
                                             {"long", "age", 48, 4, 1},
                                             {"int", "moved", 52, 4, 1},
                                             {"int", "reason", 56, 4, 1}};
    static constexpr u32 fixed_size = 60;
    template <typename F>
    static void values(F f, const backing_device_record* d, u32 older, s32 age, s32 moved, s32 reason) {
        f(backing_device_trace_name(d), older, age, moved, reason);
    }
};

using pages_written_class = event_class<pages_written_layout, s32>;
using device_class = event_class<device_layout, const backing_device_record*>;
using congestion_wait_class = event_class<congestion_wait_layout, u32, u32>;
using global_dirty_class = event_class<global_dirty_layout, u32, u32>;
using single_inode_class = event_class<single_inode_layout, const backing_device_record*, const inode_record*, s32, s32>;
using queue_class = event_class<queue_layout, const backing_device_record*, u32, s32, s32, s32>;

constinit trace_event_family pages_written_family = pages_written_class::family(writeback_system);
constinit trace_event_family device_family = device_class::family(writeback_system);
constinit trace_event_family congestion_wait_family = congestion_wait_class::family(writeback_system);
constinit trace_event_family global_dirty_family = global_dirty_class::family(writeback_system);
constinit trace_event_family single_inode_family = single_inode_class::family(writeback_system);
constinit trace_event_family queue_family = queue_class::family(writeback_system);

}  // namespace

KERN_TRACE_EVENT(pages_written_family, writeback_pass_done, "\"%ld\", REC->pages");
KERN_TRACE_EVENT(device_family, writeback_flusher_start, "\"%s\", REC->name");
KERN_TRACE_EVENT(device_family, writeback_flusher_stop, "\"%s\", REC->name");
KERN_TRACE_EVENT(device_family, writeback_wake_background, "\"%s\", REC->name");
KERN_TRACE_EVENT(device_family, writeback_no_work_item, "\"%s\", REC->name");
KERN_TRACE_EVENT(device_family, writeback_wake_flusher, "\"%s\", REC->name");
KERN_TRACE_EVENT(device_family, writeback_wake_forker, "\"%s\", REC->name");
KERN_TRACE_EVENT(device_family, writeback_device_registered, "\"%s\", REC->name");
KERN_TRACE_EVENT(device_family, writeback_device_unregistered, "\"%s\", REC->name");
KERN_TRACE_EVENT(congestion_wait_family, writeback_device_congestion_wait,
                 "\"usec_timeout=%u usec_delayed=%u\", REC->usec_timeout, REC->usec_delayed");
KERN_TRACE_EVENT(congestion_wait_family, writeback_zone_congestion_wait,
                 "\"usec_timeout=%u usec_delayed=%u\", REC->usec_timeout, REC->usec_delayed");
KERN_TRACE_EVENT(global_dirty_family, writeback_thresholds_computed,
                 "\"dirty=%lu writeback=%lu unstable=%lu background_thresh=%lu dirty_thresh=%lu dirty_limit=%lu "
                 "dirtied=%lu written=%lu\", REC->dirty, REC->writeback, REC->unstable, REC->background_thresh, "
                 "REC->dirty_thresh, REC->dirty_limit, REC->dirtied, REC->written");
KERN_TRACE_EVENT(single_inode_family, writeback_inode_written,
                 "\"%s: inode=%lu state=%lx dirtied=%lu cursor=%lu budget=%ld written=%ld\", REC->name, "
                 "REC->inode, REC->state, REC->dirtied, REC->cursor, REC->budget, REC->written");
KERN_TRACE_EVENT(single_inode_family, writeback_inode_requeued,
                 "\"%s: inode=%lu state=%lx dirtied=%lu cursor=%lu budget=%ld written=%ld\", REC->name, "
                 "REC->inode, REC->state, REC->dirtied, REC->cursor, REC->budget, REC->written");
KERN_TRACE_EVENT(queue_family, writeback_inodes_selected,
                 "\"%s: oldest=%lu age=%ld moved=%d reason=%d\", REC->name, REC->oldest, REC->age, REC->moved, "
                 "REC->reason");

}  // namespace kern
