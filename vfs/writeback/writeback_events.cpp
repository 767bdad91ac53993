// The write-back trace events: four classes for the flusher's passes, its life, the inodes it
// writes or puts back, and the inodes it selects. A device is named by 32 bytes of text.
#include "vfs/writeback/writeback_events.h"

#include "memory/cache/dirty_limits.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "trace/events/event_class.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"
#include "vfs/writeback/backing_device.h"
#include "vfs/writeback/writeback.h"
#include "irq_time/time/tick.h"
#include "trace/trace_text.h"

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
KERN_TRACEPOINT_DEFINE(writeback_work_queued);
KERN_TRACEPOINT_DEFINE(writeback_no_flusher_thread);
KERN_TRACEPOINT_DEFINE(writeback_work_run);
KERN_TRACEPOINT_DEFINE(writeback_pass_start);
KERN_TRACEPOINT_DEFINE(writeback_pass_written);
KERN_TRACEPOINT_DEFINE(writeback_pass_wait);
KERN_TRACEPOINT_DEFINE(writeback_page_written);
KERN_TRACEPOINT_DEFINE(writeback_rate_limit_updated);
KERN_TRACEPOINT_DEFINE(writeback_throttle_pass);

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
// The inode state bits and the reasons write-back is started for, by name.
constexpr tracetext_flag inode_state_names[] = {
    {inode_dirty_sync, "dirty_sync"},  {inode_dirty_datasync, "dirty_datasync"}, {inode_dirty_pages, "dirty_pages"},
    {inode_state_new, "new"},          {inode_state_will_free, "will_free"},     {inode_state_freeing, "freeing"},
    {inode_state_clear, "clear"},      {inode_state_writeback, "writeback"},     {inode_state_referenced, "referenced"},
    {0, nullptr}};
constexpr tracetext_symbol reason_names[] = {{wb_reason_background, "background"},
                                             {wb_reason_page_reclaim, "page_reclaim"},
                                             {wb_reason_sync, "sync"},
                                             {wb_reason_periodic, "periodic"},
                                             {wb_reason_idle_timer, "idle_timer"},
                                             {wb_reason_forker_thread, "forker_thread"},
                                             {0, nullptr}};
#define KERN_WB_STATE_NAMES                                                                                  \
    "{ 0x1, \"dirty_sync\" }, { 0x2, \"dirty_datasync\" }, { 0x4, \"dirty_pages\" }, { 0x8, \"new\" }, " \
    "{ 0x10, \"will_free\" }, { 0x20, \"freeing\" }, { 0x40, \"clear\" }, { 0x80, \"writeback\" }, "      \
    "{ 0x100, \"referenced\" }"
#define KERN_WB_REASON_NAMES                                                                                 \
    "{ 0, \"background\" }, { 1, \"page_reclaim\" }, { 2, \"sync\" }, { 3, \"periodic\" }, "              \
    "{ 4, \"idle_timer\" }, { 7, \"forker_thread\" }"

const char* name_of(const u8* r) { return reinterpret_cast<const char*>(r + 12); }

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
    // The state as names, and how long ago the inode was dirtied, in seconds.
    static int print(tracetext_buffer* b, tracetext_buffer* scratch, const u8* r) {
        u32 dirtied = event_record_word<u32>(r, 52);
        const char* state = tracetext_print_flags(scratch, "|", event_record_word<u32>(r, 48), inode_state_names);
        return tracetext_printf(b, "name=%.32s inode=%u state=%s dirtied=%u age=%u cursor=%u budget=%d written=%d\n",
                                name_of(r), event_record_word<u32>(r, 44), state, dirtied,
                                (u32(tick_count_read()) - dirtied) / 100, event_record_word<u32>(r, 56),
                                event_record_word<s32>(r, 60), event_record_word<s32>(r, 64));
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
    static int print(tracetext_buffer* b, tracetext_buffer* scratch, const u8* r) {
        const char* reason = tracetext_print_symbol(scratch, u32(event_record_word<s32>(r, 56)), reason_names);
        return tracetext_printf(b, "name=%.32s oldest=%u age=%d moved=%d reason=%s\n", name_of(r),
                                event_record_word<u32>(r, 44), event_record_word<s32>(r, 48),
                                event_record_word<s32>(r, 52), reason);
    }
};
// A work item: its device (the default device's name for a device without one), pages, the
// superblock's device and how it writes.
struct work_layout {
    static constexpr event_field fields[] = {device_name_field,
                                             {"long", "pages", 44, 4, 1},
                                             {"unsigned int", "sb_dev", 48, 4},
                                             {"int", "sync_mode", 52, 4, 1},
                                             {"int", "for_kupdate", 56, 4, 1},
                                             {"int", "range_cyclic", 60, 4, 1},
                                             {"int", "for_background", 64, 4, 1},
                                             {"int", "reason", 68, 4, 1}};
    static constexpr u32 fixed_size = 72;
    template <typename F>
    static void values(F f, const backing_device_record* d, const writeback_work* w) {
        const char* name = backing_device_trace_name(d);
        if (!*name) name = backing_device_trace_name(&default_backing_device);
        f(name, w->pages, w->sb ? w->sb->device_number : 0u, s32(w->mode), s32((w->flags & work_periodic) != 0),
          s32((w->flags & work_cyclic) != 0), s32((w->flags & work_background) != 0), s32(w->reason));
    }
    static int print(tracetext_buffer* b, tracetext_buffer* scratch, const u8* r) {
        u32 dev = event_record_word<u32>(r, 48);
        const char* reason = tracetext_print_symbol(scratch, u32(event_record_word<s32>(r, 68)), reason_names);
        return tracetext_printf(b, "name=%.32s sb_dev=%u:%u pages=%d sync_mode=%d for_kupdate=%d range_cyclic=%d "
                                   "for_background=%d reason=%s\n",
                                name_of(r), dev >> 20, dev & 0xfffff, event_record_word<s32>(r, 44),
                                event_record_word<s32>(r, 52), event_record_word<s32>(r, 56),
                                event_record_word<s32>(r, 60), event_record_word<s32>(r, 64), reason);
    }
};
// Rates in KB/s (4 KB pages) and times in ms (100 ticks a second), as the lines show them.
u32 kbps(u32 pages) { return u32(u64(pages) * 4 > 0xffffffffu ? 0xffffffffu : pages * 4); }
s32 ms(s32 ticks) { return ticks * 10; }

struct rate_limit_layout {
    static constexpr event_field fields[] = {device_name_field,
                                             {"unsigned long", "write_bw", 44, 4},
                                             {"unsigned long", "avg_write_bw", 48, 4},
                                             {"unsigned long", "dirty_rate", 52, 4},
                                             {"unsigned long", "dirty_ratelimit", 56, 4},
                                             {"unsigned long", "task_ratelimit", 60, 4},
                                             {"unsigned long", "balanced_dirty_ratelimit", 64, 4}};
    static constexpr u32 fixed_size = 68;
    template <typename F>
    static void values(F f, const backing_device_record* d, u32 dirty_rate, u32 task_rate) {
        f(backing_device_trace_name(d), kbps(d->write_bandwidth), kbps(d->average_write_bandwidth), kbps(dirty_rate),
          kbps(d->dirty_rate_limit), kbps(task_rate), kbps(d->balanced_dirty_rate_limit));
    }
};
struct throttle_layout {
    static constexpr event_field fields[] = {device_name_field,
                                             {"unsigned long", "limit", 44, 4},
                                             {"unsigned long", "setpoint", 48, 4},
                                             {"unsigned long", "dirty", 52, 4},
                                             {"unsigned long", "bdi_setpoint", 56, 4},
                                             {"unsigned long", "bdi_dirty", 60, 4},
                                             {"unsigned long", "dirty_ratelimit", 64, 4},
                                             {"unsigned long", "task_ratelimit", 68, 4},
                                             {"unsigned int", "dirtied", 72, 4},
                                             {"unsigned int", "dirtied_pause", 76, 4},
                                             {"unsigned long", "paused", 80, 4},
                                             {"long", "pause", 84, 4, 1},
                                             {"unsigned long", "period", 88, 4},
                                             {"long", "think", 92, 4, 1}};
    static constexpr u32 fixed_size = 96;
    template <typename F>
    static void values(F f, const backing_device_record* d, const dirty_throttle_trace* p) {
        f(backing_device_trace_name(d), p->limit, p->setpoint, p->dirty, p->device_setpoint, p->device_dirty,
          kbps(d->dirty_rate_limit), kbps(p->task_rate), p->pages_dirtied, p->pause_threshold, u32(ms(p->elapsed)),
          ms(p->pause), u32(ms(p->period)), ms(p->think));
    }
};
// The request a page is written under.
struct writeout_layout {
    static constexpr event_field fields[] = {device_name_field,
                                             {"long", "nr_to_write", 44, 4, 1},
                                             {"long", "pages_skipped", 48, 4, 1},
                                             {"int", "sync_mode", 52, 4, 1},
                                             {"int", "for_kupdate", 56, 4, 1},
                                             {"int", "for_background", 60, 4, 1},
                                             {"int", "for_reclaim", 64, 4, 1},
                                             {"int", "range_cyclic", 68, 4, 1},
                                             {"long", "range_start", 72, 4, 1},
                                             {"long", "range_end", 76, 4, 1}};
    static constexpr u32 fixed_size = 80;
    template <typename F>
    static void values(F f, const backing_device_record* d, const writeout_request* w) {
        f(backing_device_trace_name(d), w->pages_to_write, w->pages_skipped, s32(w->sync_mode),
          s32((w->flags & writeout_flag_periodic) != 0), s32((w->flags & writeout_flag_background) != 0),
          s32((w->flags & writeout_flag_for_reclaim) != 0), s32((w->flags & writeout_flag_cyclic) != 0),
          s32(w->range_start), s32(w->range_end));
    }
};

using pages_written_class = event_class<pages_written_layout, s32>;
using device_class = event_class<device_layout, const backing_device_record*>;
using congestion_wait_class = event_class<congestion_wait_layout, u32, u32>;
using global_dirty_class = event_class<global_dirty_layout, u32, u32>;
using single_inode_class = event_class<single_inode_layout, const backing_device_record*, const inode_record*, s32, s32>;
using queue_class = event_class<queue_layout, const backing_device_record*, u32, s32, s32, s32>;
using work_class = event_class<work_layout, const backing_device_record*, const writeback_work*>;
using writeout_class = event_class<writeout_layout, const backing_device_record*, const writeout_request*>;
using rate_limit_class = event_class<rate_limit_layout, const backing_device_record*, u32, u32>;
using throttle_class = event_class<throttle_layout, const backing_device_record*, const dirty_throttle_trace*>;

constinit trace_event_family pages_written_family = pages_written_class::family(writeback_system);
constinit trace_event_family device_family = device_class::family(writeback_system);
constinit trace_event_family congestion_wait_family = congestion_wait_class::family(writeback_system);
constinit trace_event_family global_dirty_family = global_dirty_class::family(writeback_system);
constinit trace_event_family single_inode_family = single_inode_class::family(writeback_system);
constinit trace_event_family queue_family = queue_class::family(writeback_system);
constinit trace_event_family work_family = work_class::family(writeback_system);
constinit trace_event_family writeout_family = writeout_class::family(writeback_system);
constinit trace_event_family rate_limit_family = rate_limit_class::family(writeback_system);
constinit trace_event_family throttle_family = throttle_class::family(writeback_system);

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
#define KERN_WB_INODE_FORMAT                                                                                \
    "\"name=%s inode=%lu state=%s dirtied=%lu age=%lu cursor=%lu budget=%ld written=%ld\", REC->name, REC->inode, " \
    "print_flags(REC->state, \"|\", " KERN_WB_STATE_NAMES "), REC->dirtied, (ticks - REC->dirtied) / 100, "      \
    "REC->cursor, REC->budget, REC->written"
KERN_TRACE_EVENT(single_inode_family, writeback_inode_written, KERN_WB_INODE_FORMAT);
KERN_TRACE_EVENT(single_inode_family, writeback_inode_requeued, KERN_WB_INODE_FORMAT);
KERN_TRACE_EVENT(queue_family, writeback_inodes_selected,
                 "\"name=%s oldest=%lu age=%ld moved=%d reason=%s\", REC->name, REC->oldest, REC->age, REC->moved, "
                 "print_symbolic(REC->reason, " KERN_WB_REASON_NAMES ")");
#define KERN_WB_WORK_FORMAT                                                                                  \
    "\"name=%s sb_dev=%d:%d pages=%ld sync_mode=%d for_kupdate=%d range_cyclic=%d for_background=%d reason=%s\", "  \
    "REC->name, REC->sb_dev >> 20, REC->sb_dev & 0xfffff, REC->pages, REC->sync_mode, REC->for_kupdate, "      \
    "REC->range_cyclic, REC->for_background, print_symbolic(REC->reason, " KERN_WB_REASON_NAMES ")"
KERN_TRACE_EVENT(work_family, writeback_work_queued, KERN_WB_WORK_FORMAT);
KERN_TRACE_EVENT(work_family, writeback_no_flusher_thread, KERN_WB_WORK_FORMAT);
KERN_TRACE_EVENT(work_family, writeback_work_run, KERN_WB_WORK_FORMAT);
KERN_TRACE_EVENT(work_family, writeback_pass_start, KERN_WB_WORK_FORMAT);
KERN_TRACE_EVENT(work_family, writeback_pass_written, KERN_WB_WORK_FORMAT);
KERN_TRACE_EVENT(work_family, writeback_pass_wait, KERN_WB_WORK_FORMAT);
KERN_TRACE_EVENT(writeout_family, writeback_page_written,
                 "\"name=%s nr_to_write=%ld pages_skipped=%ld sync_mode=%d for_kupdate=%d for_background=%d "
                 "for_reclaim=%d range_cyclic=%d range_start=%ld range_end=%ld\", REC->name, REC->nr_to_write, "
                 "REC->pages_skipped, REC->sync_mode, REC->for_kupdate, REC->for_background, REC->for_reclaim, "
                 "REC->range_cyclic, REC->range_start, REC->range_end");

KERN_TRACE_EVENT(rate_limit_family, writeback_rate_limit_updated,
                 "\"name=%s write_bw=%lu avg_write_bw=%lu dirty_rate=%lu dirty_ratelimit=%lu task_ratelimit=%lu "
                 "balanced_dirty_ratelimit=%lu\", REC->name, REC->write_bw, REC->avg_write_bw, REC->dirty_rate, "
                 "REC->dirty_ratelimit, REC->task_ratelimit, REC->balanced_dirty_ratelimit");
KERN_TRACE_EVENT(throttle_family, writeback_throttle_pass,
                 "\"name=%s limit=%lu setpoint=%lu dirty=%lu bdi_setpoint=%lu bdi_dirty=%lu dirty_ratelimit=%lu "
                 "task_ratelimit=%lu dirtied=%u dirtied_pause=%u paused=%lu pause=%ld period=%lu think=%ld\", "
                 "REC->name, REC->limit, REC->setpoint, REC->dirty, REC->bdi_setpoint, REC->bdi_dirty, "
                 "REC->dirty_ratelimit, REC->task_ratelimit, REC->dirtied, REC->dirtied_pause, REC->paused, "
                 "REC->pause, REC->period, REC->think");

}  // namespace kern
