#pragma once
// The extent tree's read side: the node checks, the path from the root in the inode's block
// map down to a leaf, and the lookup of a logical block.
//
//   level 0: root (in the inode, 4 entries)   header depth d
//   level 1..d-1: index nodes (one block each)
//   level d: leaf with the extents            (a path has d + 2 levels, zero-filled)
#include "base/types.h"
#include "ext4/journal2.h"
#include "extfs/ext_disk.h"

namespace kern {

struct block_buffer;
struct inode_record;


// The deepest tree this system reads: 2^32 blocks never need more levels, and a deeper root
// would size the path past any sane allocation.
constexpr u32 e4_ext_max_depth = 5;
constexpr u32 e4_ext_no_block = 0xFFFFFFFF;
constexpr u32 e4_ext_unwritten_max = 32767;

struct e4_ext_path {
    u64 block;             // the node's block; at the leaf level the found extent's start
    u16 depth;             // the level's depth (0 at the leaf)
    e4_extent_leaf* ext;   // the found extent (leaf level), or null
    e4_extent_index* idx;  // the followed entry (index levels)
    e4_extent_header* header;
    block_buffer* buffer;  // null for the root
};

inline e4_extent_header* e4_ext_root_header(const u32* block_map) {
    return reinterpret_cast<e4_extent_header*>(const_cast<u32*>(block_map));
}
inline e4_extent_leaf* e4_ext_first_leaf(e4_extent_header* h) { return reinterpret_cast<e4_extent_leaf*>(h + 1); }
inline e4_extent_index* e4_ext_first_index(e4_extent_header* h) { return reinterpret_cast<e4_extent_index*>(h + 1); }
inline u64 e4_ext_start(const e4_extent_leaf* e) { return lo_hi_64(e->start_lo, e->start_hi); }
inline u64 e4_ext_child(const e4_extent_index* i) { return lo_hi_64(i->child_lo, i->child_hi); }
inline bool e4_ext_is_unwritten(const e4_extent_leaf* e) { return e->length > ext_extent_init_max; }
inline u32 e4_ext_length(const e4_extent_leaf* e) {
    return e->length <= ext_extent_init_max ? e->length : u32(e->length - ext_extent_init_max);
}
// Capacity of a node in a block.
inline u32 e4_ext_block_capacity(u32 block_size) { return (block_size - 12) / 12; }

// 0, or -5 after an inode error naming what is wrong. `capacity` is the node's largest
// allowed entry count (4 for the root).
int e4_ext_header_check(inode_record* inode, e4_extent_header* header, u32 expected_depth);
// The same check against explicit limits and a validity test of data ranges, for callers
// without an inode (the reason text, or null when the node is sound).
struct e4_ext_check_env {
    u32 capacity;
    bool (*range_valid)(void* ctx, u64 first, u32 count);
    void* ctx;
};
const char* e4_ext_node_problem(const e4_extent_header* header, u32 expected_depth, const e4_ext_check_env* env);

// The path to `block` (the given array is reused, never freed here; a new one is allocated
// when null), or an error value: -12, -5.
e4_ext_path* e4_ext_find_path(inode_record* inode, u32 block, e4_ext_path* path);
void e4_ext_path_release(e4_ext_path* path);
void e4_ext_path_free(e4_ext_path* path);
// Binary searches over a node with entries: the last entry whose first block is <= block
// (the first entry when the block precedes all).
e4_extent_index* e4_ext_search_index(e4_extent_header* h, u32 block);
e4_extent_leaf* e4_ext_search_leaf(e4_extent_header* h, u32 block);
// The first logical block right of the path's extent or subtree, or e4_ext_no_block.
u32 e4_ext_after_path_block(const e4_ext_path* path);

// Whether a node buffer was checked since it was read (the bit is cleared when the buffer is
// read again from the device).
bool e4_ext_buffer_verified(block_buffer* b);
void e4_ext_buffer_verified_set(block_buffer* b);

}  // namespace kern
