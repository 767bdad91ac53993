#pragma once
// The block allocator's trace points: requests and their results, preallocations made, given
// back and dropped, freeing, discards and trimming, and the group bitmaps and buddy data as
// they are loaded. Sites pass exactly these argument types.
#include "trace/tracepoint.h"

namespace kern {

struct inode_record;
struct superblock_record;
struct e4_alloc_request;
struct e4_mb_context;
struct e4_mb_prealloc;

// (const superblock_record*, u64 first block, u64 blocks): a run is discarded on the device
extern tracepoint_record tracepoint_e4_ev_blocks_discard;
// (const e4_mb_context*, const e4_mb_prealloc*): a preallocation is made from a found extent
extern tracepoint_record tracepoint_e4_ev_inode_prealloc_new, tracepoint_e4_ev_group_prealloc_new;
// (const e4_mb_prealloc*, u64 first block, u32 clusters): a free run of an inode's preallocation goes back
extern tracepoint_record tracepoint_e4_ev_inode_prealloc_release;
// (const superblock_record*, const e4_mb_prealloc*): a locality group's preallocation goes back
extern tracepoint_record tracepoint_e4_ev_group_prealloc_release;
// (const inode_record*): every preallocation of the inode is dropped
extern tracepoint_record tracepoint_e4_ev_inode_prealloc_discard;
// (const superblock_record*, s32 clusters needed): preallocations give way to a request
extern tracepoint_record tracepoint_e4_ev_prealloc_discard_for_space;
// (const e4_alloc_request*): a request starts; then (const e4_alloc_request*, u64 first block) it ends
extern tracepoint_record tracepoint_e4_ev_blocks_request, tracepoint_e4_ev_blocks_allocated;
// (const inode_record*, u64 first block, u32 blocks, s32 flags): an inode's blocks are freed
extern tracepoint_record tracepoint_e4_ev_blocks_free;
// (const e4_mb_context*): a request's context is released, served by a search or by a preallocation
extern tracepoint_record tracepoint_e4_ev_allocator_result, tracepoint_e4_ev_allocator_prealloc_result;
// (const superblock_record*, const inode_record* or null, u32 group, s32 start, s32 clusters):
// a run goes back to a group's buddy
extern tracepoint_record tracepoint_e4_ev_allocator_discard, tracepoint_e4_ev_allocator_free;
// (const superblock_record*, u32 group): a group's bitmap copy or buddy data is built, its
// block bitmap read is started, its inode bitmap is read
extern tracepoint_record tracepoint_e4_ev_allocator_bitmap_load, tracepoint_e4_ev_allocator_buddy_load,
    tracepoint_e4_ev_block_bitmap_read, tracepoint_e4_ev_inode_bitmap_load;
// (const superblock_record*, u32 group, s32 start, s32 clusters): one free extent is trimmed,
// or a group's trimming starts (the clusters examined)
extern tracepoint_record tracepoint_e4_ev_trim_extent, tracepoint_e4_ev_trim_group;

}  // namespace kern
