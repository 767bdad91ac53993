#pragma once
// ext4's trace points (a subset of its events: inode allocation, request, freeing and
// eviction, write preparation and finish, truncation, unlink, file and file-system sync). Sites pass exactly these argument types.
#include "trace/tracepoint.h"

namespace kern {

struct inode_record;
struct superblock_record;
struct open_file;
struct page_record;
struct writeout_request;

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

// Inode, page, delayed-allocation, direct-transfer, preallocation and journal events.
// (const inode_record*, s32 drop): the drop decision for an unused inode is taken
extern tracepoint_record tracepoint_e4_ev_inode_drop;
// (const inode_record*, u32 caller): an inode is marked dirty in the journal
extern tracepoint_record tracepoint_e4_ev_inode_mark_dirty;
// (const inode_record*, const writeout_request*): multi-page write-back starts
extern tracepoint_record tracepoint_e4_ev_delalloc_writepages;
// (const inode_record*, const writeout_request*, u64 block, u32 bytes, u32 buffer state, u32 first page,
//  s32 io done, s32 pages written): a run of pages is submitted
extern tracepoint_record tracepoint_e4_ev_delalloc_write_pages;
// (const inode_record*, const writeout_request*, s32 result, s32 pages written): multi-page write-back ends
extern tracepoint_record tracepoint_e4_ev_delalloc_writepages_result;
// (const page_record*, u32 offset): part of a page is invalidated
extern tracepoint_record tracepoint_e4_ev_page_invalidate;
// (const inode_record*): an inode's delayed blocks are forced out
extern tracepoint_record tracepoint_e4_ev_delalloc_flush;
// (const inode_record*, s32 clusters used, s32 quota claim): reservations are settled after allocation
extern tracepoint_record tracepoint_e4_ev_delalloc_reserve_update;
// (const inode_record*, s32 metadata clusters needed): space is reserved for a delayed block
extern tracepoint_record tracepoint_e4_ev_delalloc_reserve;
// (const inode_record*, s32 clusters released): reservations of invalidated delayed blocks go back
extern tracepoint_record tracepoint_e4_ev_delalloc_release;
// (const inode_record*, s64 offset, u32 bytes, s32 write), then the same and (s32 result): a direct transfer
extern tracepoint_record tracepoint_e4_ev_direct_io_begin, tracepoint_e4_ev_direct_io_end;
// (const inode_record*, s64 offset, s64 length, s32 mode), then (const inode_record*, s64 offset,
//  u32 blocks, s32 result): space preallocation starts and ends
extern tracepoint_record tracepoint_e4_ev_preallocate_begin, tracepoint_e4_ev_preallocate_end;
// (const inode_record*): an inode-table block is read for an inode
extern tracepoint_record tracepoint_e4_ev_inode_load;
// (const superblock_record*, s32 credits, u32 caller): a journal handle is started
extern tracepoint_record tracepoint_e4_ev_journal_start;
// (const inode_record* or null, s32 metadata, u64 block): a freed block's buffer is forgotten or revoked
extern tracepoint_record tracepoint_e4_ev_buffer_forget;
// (const inode_record*, u32 first, u32 last, s32 backwards, s32 found, u32 found block): a range is
// searched for delayed buffers
extern tracepoint_record tracepoint_e4_ev_delalloc_range_find;
// (const inode_record*, u32 first block, u32 count): the reserved clusters of a range are counted
extern tracepoint_record tracepoint_e4_ev_reserved_clusters;

}  // namespace kern
