#pragma once
// ext3's trace points (a subset of its events: inode allocation, request, freeing, eviction
// and drop, write preparation and finish, page reads, write-outs, releases and invalidation,
// unlink, file and file-system sync). Sites pass exactly these argument types.
#include "trace/tracepoint.h"

namespace kern {

struct inode_record;
struct superblock_record;
struct open_file;
struct page_record;

// (const inode_record* inode, const inode_record* dir)
extern tracepoint_record tracepoint_e3_ev_inode_allocated;
// (const inode_record*)
extern tracepoint_record tracepoint_e3_ev_inode_evict;
// (const inode_record*, s64 position, u32 length, u32 flags)
extern tracepoint_record tracepoint_e3_ev_write_begin;
// (const inode_record* dir, const inode_record* inode)
extern tracepoint_record tracepoint_e3_ev_unlink_begin;
// (const inode_record* inode, s32 result)
extern tracepoint_record tracepoint_e3_ev_unlink_end;
// (const superblock_record*, s32 wait)
extern tracepoint_record tracepoint_e3_ev_fs_sync;
// (const inode_record*): an on-disk inode is freed
extern tracepoint_record tracepoint_e3_ev_inode_free;
// (const inode_record* dir, u16 mode): allocation of a new inode starts
extern tracepoint_record tracepoint_e3_ev_inode_request;
// (const open_file*, s32 data_only), then (const inode_record*, s32 result)
extern tracepoint_record tracepoint_e3_ev_fsync_begin, tracepoint_e3_ev_fsync_end;
// (const page_record*): a page is released, read, or written out in one of the three modes
extern tracepoint_record tracepoint_e3_ev_page_release, tracepoint_e3_ev_page_read,
    tracepoint_e3_ev_journalled_page_write, tracepoint_e3_ev_writeback_page_write, tracepoint_e3_ev_ordered_page_write;
// (const page_record*, u32 offset): part of a page is invalidated
extern tracepoint_record tracepoint_e3_ev_page_invalidate;
// (const inode_record*, s64 position, u32 length, u32 copied): a write finishes, per mode
extern tracepoint_record tracepoint_e3_ev_journalled_write_end, tracepoint_e3_ev_writeback_write_end,
    tracepoint_e3_ev_ordered_write_end;
// (const inode_record*, s32 drop): the drop decision is taken
extern tracepoint_record tracepoint_e3_ev_inode_drop;

}  // namespace kern
