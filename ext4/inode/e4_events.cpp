// ext4's trace events: those whose layouts are shared with ext3's, delayed allocation's write
// preparation (ext4's own event of the shared write class), and ext4's own classes.
#include "ext4/inode/e4_trace.h"

#include "extfs/shared/ext_event_layouts.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"

namespace kern {

KERN_EXT_SHARED_EVENTS(e4, "ext4");

KERN_TRACEPOINT_DEFINE(e4_ev_delalloc_write_begin);
KERN_TRACE_EVENT(e4_shared_events::write_begin_family, e4_ev_delalloc_write_begin, ext_events::write_begin_format);

KERN_TRACEPOINT_DEFINE(e4_ev_inode_free);
KERN_TRACEPOINT_DEFINE(e4_ev_inode_request);
KERN_TRACEPOINT_DEFINE(e4_ev_fsync_begin);
KERN_TRACEPOINT_DEFINE(e4_ev_fsync_end);

namespace {

using ext_events::device_of;
using ext_events::device_print;

struct inode_free_layout {
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4},   {"u32", "ino", 16, 4}, {"u16", "mode", 20, 2},
                                             {"u32", "uid", 24, 4},   {"u32", "gid", 28, 4},
                                             {"u64", "blocks", 32, 8}};
    static constexpr u32 fixed_size = 40;
    template <typename F>
    static void values(F f, const inode_record* inode) {
        f(device_of(inode), inode->number, u16(inode->mode), inode->owner, inode->group, inode->blocks);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u mode 0%o uid %u gid %u blocks %llu\n", event_record_word<u32>(r, 16),
                                event_record_word<u16>(r, 20), event_record_word<u32>(r, 24),
                                event_record_word<u32>(r, 28),
                                static_cast<unsigned long long>(event_record_word<u64>(r, 32)));
    }
};
struct inode_request_layout {
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "dir", 16, 4}, {"u16", "mode", 20, 2}};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const inode_record* dir, u16 mode) {
        f(device_of(dir), dir->number, mode);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "dir %u mode 0%o\n", event_record_word<u32>(r, 16), event_record_word<u16>(r, 20));
    }
};
struct fsync_begin_layout {
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "ino", 16, 4}, {"u32", "parent", 20, 4},
                                             {"int", "datasync", 24, 4, 1}};
    static constexpr u32 fixed_size = 28;
    template <typename F>
    static void values(F f, const open_file* file, s32 data_only) {
        const inode_record* inode = file->inode;
        const direntry* e = file->path.entry;
        const inode_record* parent = e && e->parent ? e->parent->inode : nullptr;
        f(device_of(inode), inode->number, parent ? parent->number : 0u, data_only);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u parent %u datasync %d\n", event_record_word<u32>(r, 16),
                                event_record_word<u32>(r, 20), event_record_word<s32>(r, 24));
    }
};
struct fsync_end_layout {
    static constexpr event_field fields[] = {{"int", "ret", 12, 4, 1}, {"u32", "ino", 16, 4}, {"u32", "dev", 20, 4}};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const inode_record* inode, s32 result) {
        f(result, inode->number, device_of(inode));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 20)) &&
               tracetext_printf(b, "ino %u ret %d\n", event_record_word<u32>(r, 16), event_record_word<s32>(r, 12));
    }
};

using inode_free_class = event_class<inode_free_layout, const inode_record*>;
using inode_request_class = event_class<inode_request_layout, const inode_record*, u16>;
using fsync_begin_class = event_class<fsync_begin_layout, const open_file*, s32>;
using fsync_end_class = event_class<fsync_end_layout, const inode_record*, s32>;

constinit trace_event_family inode_free_family = inode_free_class::family("ext4");
constinit trace_event_family inode_request_family = inode_request_class::family("ext4");
constinit trace_event_family fsync_begin_family = fsync_begin_class::family("ext4");
constinit trace_event_family fsync_end_family = fsync_end_class::family("ext4");

}  // namespace

KERN_TRACE_EVENT(inode_free_family, e4_ev_inode_free,
                 "\"dev %d,%d ino %u mode 0%o uid %u gid %u blocks %llu\", REC->dev >> 20, REC->dev & 0xfffff, "
                 "REC->ino, REC->mode, REC->uid, REC->gid, REC->blocks");
KERN_TRACE_EVENT(inode_request_family, e4_ev_inode_request,
                 "\"dev %d,%d dir %u mode 0%o\", REC->dev >> 20, REC->dev & 0xfffff, REC->dir, REC->mode");
KERN_TRACE_EVENT(fsync_begin_family, e4_ev_fsync_begin,
                 "\"dev %d,%d ino %u parent %u datasync %d\", REC->dev >> 20, REC->dev & 0xfffff, REC->ino, "
                 "REC->parent, REC->datasync");
KERN_TRACE_EVENT(fsync_end_family, e4_ev_fsync_end,
                 "\"dev %d,%d ino %u ret %d\", REC->dev >> 20, REC->dev & 0xfffff, REC->ino, REC->ret");

}  // namespace kern
