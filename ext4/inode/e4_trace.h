#pragma once
// ext4's trace points (a subset of its events: inode allocation, request, freeing and
// eviction, write preparation and finish, truncation, unlink, file and file-system sync). Sites pass exactly these argument types.
#include "trace/tracepoint.h"

namespace kern {

struct inode_record;
struct superblock_record;
struct open_file;

// (const inode_record* inode, const inode_record* dir)
extern tracepoint_record tracepoint_e4_ev_inode_allocated;
// (const inode_record*)
extern tracepoint_record tracepoint_e4_ev_inode_evict;
// (const inode_record*, s64 position, u32 length, u32 flags)
extern tracepoint_record tracepoint_e4_ev_write_begin, tracepoint_e4_ev_delalloc_write_begin;
// (const inode_record* dir, const inode_record* inode)
extern tracepoint_record tracepoint_e4_ev_unlink_begin;
// (const inode_record* inode, s32 result)
extern tracepoint_record tracepoint_e4_ev_unlink_end;
// (const superblock_record*, s32 wait)
extern tracepoint_record tracepoint_e4_ev_fs_sync;
// (const inode_record*): an on-disk inode is freed
extern tracepoint_record tracepoint_e4_ev_inode_free;
// (const inode_record* dir, u16 mode): allocation of a new inode starts
extern tracepoint_record tracepoint_e4_ev_inode_request;
// (const open_file*, s32 data_only), then (const inode_record*, s32 result)
extern tracepoint_record tracepoint_e4_ev_fsync_begin, tracepoint_e4_ev_fsync_end;
// (const inode_record*, s64 position, u32 length, u32 copied): a write finishes, per data mode
extern tracepoint_record tracepoint_e4_ev_ordered_write_end, tracepoint_e4_ev_writeback_write_end,
    tracepoint_e4_ev_journalled_write_end, tracepoint_e4_ev_delalloc_write_end;
// (const inode_record*): truncation starts, then ends
extern tracepoint_record tracepoint_e4_ev_truncate_begin, tracepoint_e4_ev_truncate_end;
// (const inode_record*, u32 page index): a page is written back, read, or its private data released
extern tracepoint_record tracepoint_e4_ev_page_write_out, tracepoint_e4_ev_page_read, tracepoint_e4_ev_page_release;
// (const inode_record*, s64 new size): ordered data is flushed before a truncation
extern tracepoint_record tracepoint_e4_ev_ordered_truncate_begin;

}  // namespace kern
