// ext4's trace events (their layouts are shared with ext3's).
#include "ext4/inode/e4_trace.h"

#include "extfs/shared/ext_event_layouts.h"

namespace kern {

KERN_TRACEPOINT_DEFINE(e4_ev_inode_allocated);
KERN_TRACEPOINT_DEFINE(e4_ev_inode_evict);
KERN_TRACEPOINT_DEFINE(e4_ev_write_begin);
KERN_TRACEPOINT_DEFINE(e4_ev_delalloc_write_begin);
KERN_TRACEPOINT_DEFINE(e4_ev_unlink_begin);
KERN_TRACEPOINT_DEFINE(e4_ev_unlink_end);
KERN_TRACEPOINT_DEFINE(e4_ev_fs_sync);

namespace {

constexpr const char* ext4_system = "ext4";

using namespace ext_events;

constinit trace_event_family inode_allocated_family = inode_allocated_class::family(ext4_system);
constinit trace_event_family inode_evict_family = inode_evict_class::family(ext4_system);
constinit trace_event_family write_begin_family = write_begin_class::family(ext4_system);
constinit trace_event_family unlink_begin_family = unlink_begin_class::family(ext4_system);
constinit trace_event_family unlink_end_family = unlink_end_class::family(ext4_system);
constinit trace_event_family fs_sync_family = fs_sync_class::family(ext4_system);

}  // namespace

KERN_TRACE_EVENT(inode_allocated_family, e4_ev_inode_allocated,
                 "\"dev %d,%d ino %u dir %u mode 0%o\", REC->dev >> 20, REC->dev & 0xfffff, REC->ino, REC->dir, REC->mode");
KERN_TRACE_EVENT(inode_evict_family, e4_ev_inode_evict,
                 "\"dev %d,%d ino %u links %d\", REC->dev >> 20, REC->dev & 0xfffff, REC->ino, REC->links");
KERN_TRACE_EVENT(write_begin_family, e4_ev_write_begin,
                 "\"dev %d,%d ino %u pos %lld len %u flags %u\", REC->dev >> 20, REC->dev & 0xfffff, REC->ino, "
                 "REC->pos, REC->len, REC->flags");
KERN_TRACE_EVENT(write_begin_family, e4_ev_delalloc_write_begin,
                 "\"dev %d,%d ino %u pos %lld len %u flags %u\", REC->dev >> 20, REC->dev & 0xfffff, REC->ino, "
                 "REC->pos, REC->len, REC->flags");
KERN_TRACE_EVENT(unlink_begin_family, e4_ev_unlink_begin,
                 "\"dev %d,%d ino %u size %lld parent %u\", REC->dev >> 20, REC->dev & 0xfffff, REC->ino, REC->size, "
                 "REC->parent");
KERN_TRACE_EVENT(unlink_end_family, e4_ev_unlink_end,
                 "\"dev %d,%d ino %u ret %d\", REC->dev >> 20, REC->dev & 0xfffff, REC->ino, REC->ret");
KERN_TRACE_EVENT(fs_sync_family, e4_ev_fs_sync, "\"dev %d,%d wait %d\", REC->dev >> 20, REC->dev & 0xfffff, REC->wait");

}  // namespace kern
