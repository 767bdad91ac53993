#pragma once
// ext4's trace points (a subset of its events: inode allocation and eviction, write
// preparation, unlink and file-system sync). Sites pass exactly these argument types.
#include "trace/tracepoint.h"

namespace kern {

struct inode_record;
struct superblock_record;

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

}  // namespace kern
