#pragma once
// ext4's extent-tree and block-mapping trace points: conversion of unwritten extents, the
// mapping through either tree, node reads, the one-extent cache, cluster reuse and range
// removal. Sites pass exactly these argument types; an extent argument is recorded with its
// 48-bit start and its actual length.
#include "trace/tracepoint.h"

namespace kern {

struct inode_record;
struct superblock_record;
struct e4_map_request;
struct e4_extent_leaf;

// (const inode_record*, const e4_map_request*, const e4_extent_leaf* unwritten)
extern tracepoint_record tracepoint_e4_ev_unwritten_convert;
// (const inode_record*, const e4_map_request*, const e4_extent_leaf* unwritten,
//  const e4_extent_leaf* neighbour): the neighbour takes the written head
extern tracepoint_record tracepoint_e4_ev_unwritten_convert_fast;
// (const inode_record*, u32 logical, u32 length, u32 flags): a mapping starts
extern tracepoint_record tracepoint_e4_ev_extent_map_begin, tracepoint_e4_ev_indirect_map_begin;
// (const inode_record*, const e4_map_request*, s32 result): a mapping ends
extern tracepoint_record tracepoint_e4_ev_extent_map_end, tracepoint_e4_ev_indirect_map_end;
// (const inode_record*, u32 logical, u64 node): a tree node is read from the device
extern tracepoint_record tracepoint_e4_ev_extent_load;
// (const inode_record*, const e4_map_request*, u32 flags, u32 allocated, u64 newblock)
extern tracepoint_record tracepoint_e4_ev_unwritten_handle;
// (const superblock_record*, const e4_map_request*, s32 result)
extern tracepoint_record tracepoint_e4_ev_cluster_reuse;
// (const inode_record*, u32 first, u32 length, u64 start)
extern tracepoint_record tracepoint_e4_ev_extent_cache_put;
// (const inode_record*, u32 logical, s32 found)
extern tracepoint_record tracepoint_e4_ev_extent_cache_lookup;
// (const inode_record*, const e4_extent_leaf*): the extent that answers a mapping
extern tracepoint_record tracepoint_e4_ev_extent_show;
// (const inode_record*, const e4_extent_leaf*, u32 from, u32 to, u64 partial cluster)
extern tracepoint_record tracepoint_e4_ev_extent_blocks_remove;
// (const inode_record*, u32 start, const e4_extent_leaf* last or null, u64 partial cluster)
extern tracepoint_record tracepoint_e4_ev_extent_leaf_remove;
// (const inode_record*, u64 node)
extern tracepoint_record tracepoint_e4_ev_extent_index_remove;
// (const inode_record*, u32 start, s32 depth)
extern tracepoint_record tracepoint_e4_ev_extent_space_remove;
// (const inode_record*, u32 start, s32 depth, u32 partial cluster, u16 root entries)
extern tracepoint_record tracepoint_e4_ev_extent_space_removed;

}  // namespace kern
