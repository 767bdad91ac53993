// ext4's trace events: those whose layouts are shared with ext3's, delayed allocation's
// write preparation (ext4's own event of the shared write class), and ext4's own classes.
#include "ext4/inode/e4_trace.h"

#include "extfs/shared/ext_event_layouts.h"

namespace kern {

KERN_EXT_SHARED_EVENTS(e4, "ext4");

KERN_TRACEPOINT_DEFINE(e4_ev_delalloc_write_begin);
KERN_TRACE_EVENT(e4_shared_events::write_begin_family, e4_ev_delalloc_write_begin, ext_events::write_begin_format);

namespace e4_events {
using ext_events::device_of;
using ext_events::device_print;
using ext_events::truncate_layout;
using ext_events::write_end_layout;


// A page goes through one of the page operations: text order device, inode, page index.
struct page_layout {
    static constexpr event_field fields[] = {{"u32", "index", 12, 4}, {"u32", "ino", 16, 4}, {"u32", "dev", 20, 4}};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const inode_record* inode, u32 index) {
        f(index, inode->number, device_of(inode));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 20)) &&
               tracetext_printf(b, "ino %u page_index %u\n", event_record_word<u32>(r, 16), event_record_word<u32>(r, 12));
    }
};
// Ordered data is flushed up to the new size before a truncation.
struct ordered_truncate_layout {
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "ino", 16, 4}, {"s64", "new_size", 20, 8, 1}};
    static constexpr u32 fixed_size = 28;
    template <typename F>
    static void values(F f, const inode_record* inode, s64 new_size) {
        f(device_of(inode), inode->number, new_size);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u new_size %lld\n", event_record_word<u32>(r, 16),
                                static_cast<long long>(event_record_word<s64>(r, 20)));
    }
};

using page_class = event_class<page_layout, const inode_record*, u32>;
using ordered_truncate_class = event_class<ordered_truncate_layout, const inode_record*, s64>;
using write_end_class = event_class<write_end_layout, const inode_record*, s64, u32, u32>;
using truncate_class = event_class<truncate_layout, const inode_record*>;

#define KERN_E4_DEV "\"dev %d,%d "
#define KERN_E4_DEV_ARGS "REC->dev >> 20, REC->dev & 0xfffff"
inline constexpr const char write_end_format[] =
    KERN_E4_DEV "ino %u pos %lld len %u copied %u\", " KERN_E4_DEV_ARGS ", REC->ino, REC->pos, REC->len, REC->copied";
inline constexpr const char truncate_format[] = KERN_E4_DEV "ino %u blocks %llu\", " KERN_E4_DEV_ARGS ", REC->ino, REC->blocks";
inline constexpr const char page_format[] = KERN_E4_DEV "ino %u page_index %u\", " KERN_E4_DEV_ARGS ", REC->ino, REC->index";
inline constexpr const char ordered_truncate_format[] =
    KERN_E4_DEV "ino %u new_size %lld\", " KERN_E4_DEV_ARGS ", REC->ino, REC->new_size";
#undef KERN_E4_DEV
#undef KERN_E4_DEV_ARGS

constinit trace_event_family write_end_family = write_end_class::family("ext4");
constinit trace_event_family truncate_family = truncate_class::family("ext4");
constinit trace_event_family page_family = page_class::family("ext4");
constinit trace_event_family ordered_truncate_family = ordered_truncate_class::family("ext4");
}  // namespace e4_events

KERN_TRACEPOINT_DEFINE(e4_ev_ordered_write_end);
KERN_TRACEPOINT_DEFINE(e4_ev_writeback_write_end);
KERN_TRACEPOINT_DEFINE(e4_ev_journalled_write_end);
KERN_TRACEPOINT_DEFINE(e4_ev_delalloc_write_end);
KERN_TRACE_EVENT(e4_events::write_end_family, e4_ev_ordered_write_end, e4_events::write_end_format);
KERN_TRACE_EVENT(e4_events::write_end_family, e4_ev_writeback_write_end, e4_events::write_end_format);
KERN_TRACE_EVENT(e4_events::write_end_family, e4_ev_journalled_write_end, e4_events::write_end_format);
KERN_TRACE_EVENT(e4_events::write_end_family, e4_ev_delalloc_write_end, e4_events::write_end_format);

KERN_TRACEPOINT_DEFINE(e4_ev_truncate_begin);
KERN_TRACEPOINT_DEFINE(e4_ev_truncate_end);
KERN_TRACE_EVENT(e4_events::truncate_family, e4_ev_truncate_begin, e4_events::truncate_format);
KERN_TRACE_EVENT(e4_events::truncate_family, e4_ev_truncate_end, e4_events::truncate_format);

KERN_TRACEPOINT_DEFINE(e4_ev_page_write_out);
KERN_TRACEPOINT_DEFINE(e4_ev_page_read);
KERN_TRACEPOINT_DEFINE(e4_ev_page_release);
KERN_TRACE_EVENT(e4_events::page_family, e4_ev_page_write_out, e4_events::page_format);
KERN_TRACE_EVENT(e4_events::page_family, e4_ev_page_read, e4_events::page_format);
KERN_TRACE_EVENT(e4_events::page_family, e4_ev_page_release, e4_events::page_format);

KERN_TRACEPOINT_DEFINE(e4_ev_ordered_truncate_begin);
KERN_TRACE_EVENT(e4_events::ordered_truncate_family, e4_ev_ordered_truncate_begin, e4_events::ordered_truncate_format);

}  // namespace kern
