// ext3's trace events: the layouts shared with ext4, then ext3's own (pages, write ends and
// the drop decision).
#include "extfs/ext3/e3_trace.h"

#include "extfs/shared/ext_event_layouts.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_record.h"

namespace kern {

KERN_EXT_SHARED_EVENTS(e3, "ext3");

namespace e3_events {
using ext_events::device_of;
using ext_events::device_print;
using ext_events::write_end_layout;
using ext_events::page_invalidate_layout, ext_events::inode_drop_layout;

// A page's device and inode come from its mapping's owner.
inline const inode_record* page_owner(const page_record* page) {
    const file_mapping_record* m = page_mapping(page);
    return m ? m->owner : nullptr;
}

struct page_layout {
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "ino", 16, 4}, {"u32", "index", 20, 4}};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const page_record* page) {
        const inode_record* owner = page_owner(page);
        f(device_of(owner), owner ? owner->number : 0u, page->index);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u page_index %u\n", event_record_word<u32>(r, 16),
                                event_record_word<u32>(r, 20));
    }
};
using page_class = event_class<page_layout, const page_record*>;
using page_invalidate_class = event_class<page_invalidate_layout, const page_record*, u32>;
using write_end_class = event_class<write_end_layout, const inode_record*, s64, u32, u32>;
using inode_drop_class = event_class<inode_drop_layout, const inode_record*, s32>;

constinit trace_event_family page_family = page_class::family("ext3");
constinit trace_event_family page_invalidate_family = page_invalidate_class::family("ext3");
constinit trace_event_family write_end_family = write_end_class::family("ext3");
constinit trace_event_family inode_drop_family = inode_drop_class::family("ext3");

#define E3_DEV "\"dev %d,%d "
#define E3_DEV_ARGS "REC->dev >> 20, REC->dev & 0xfffff"
inline constexpr const char page_format[] = E3_DEV "ino %u page_index %u\", " E3_DEV_ARGS ", REC->ino, REC->index";
inline constexpr const char page_invalidate_format[] =
    E3_DEV "ino %u page_index %u offset %u\", " E3_DEV_ARGS ", REC->ino, REC->index, REC->offset";
inline constexpr const char write_end_format[] =
    E3_DEV "ino %u pos %lld len %u copied %u\", " E3_DEV_ARGS ", REC->ino, REC->pos, REC->len, REC->copied";
inline constexpr const char inode_drop_format[] = E3_DEV "ino %u drop %d\", " E3_DEV_ARGS ", REC->ino, REC->drop";
#undef E3_DEV
#undef E3_DEV_ARGS
}  // namespace e3_events

KERN_TRACEPOINT_DEFINE(e3_ev_page_release);
KERN_TRACEPOINT_DEFINE(e3_ev_page_read);
KERN_TRACEPOINT_DEFINE(e3_ev_journalled_page_write);
KERN_TRACEPOINT_DEFINE(e3_ev_writeback_page_write);
KERN_TRACEPOINT_DEFINE(e3_ev_ordered_page_write);
KERN_TRACEPOINT_DEFINE(e3_ev_page_invalidate);
KERN_TRACEPOINT_DEFINE(e3_ev_journalled_write_end);
KERN_TRACEPOINT_DEFINE(e3_ev_writeback_write_end);
KERN_TRACEPOINT_DEFINE(e3_ev_ordered_write_end);
KERN_TRACEPOINT_DEFINE(e3_ev_inode_drop);

KERN_TRACE_EVENT(e3_events::page_family, e3_ev_page_release, e3_events::page_format);
KERN_TRACE_EVENT(e3_events::page_family, e3_ev_page_read, e3_events::page_format);
KERN_TRACE_EVENT(e3_events::page_family, e3_ev_journalled_page_write, e3_events::page_format);
KERN_TRACE_EVENT(e3_events::page_family, e3_ev_writeback_page_write, e3_events::page_format);
KERN_TRACE_EVENT(e3_events::page_family, e3_ev_ordered_page_write, e3_events::page_format);
KERN_TRACE_EVENT(e3_events::page_invalidate_family, e3_ev_page_invalidate, e3_events::page_invalidate_format);
KERN_TRACE_EVENT(e3_events::write_end_family, e3_ev_journalled_write_end, e3_events::write_end_format);
KERN_TRACE_EVENT(e3_events::write_end_family, e3_ev_writeback_write_end, e3_events::write_end_format);
KERN_TRACE_EVENT(e3_events::write_end_family, e3_ev_ordered_write_end, e3_events::write_end_format);
KERN_TRACE_EVENT(e3_events::inode_drop_family, e3_ev_inode_drop, e3_events::inode_drop_format);

}  // namespace kern
