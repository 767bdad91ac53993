#pragma once
// The extent tree: the node checks, the path from the root in the inode's block map down to a
// leaf, the lookup of a logical block, insertion (merging, node splits, depth growth), and
// mapping with allocation, unwritten extents, their splitting, conversion and zero-out.
//
//   level 0: root (in the inode, 4 entries)   header depth d
//   level 1..d-1: index nodes (one block each)
//   level d: leaf with the extents            (a path has d + 2 levels, zero-filled)
#include "base/types.h"
#include "ext4/journal2/journal2.h"
#include "extfs/shared/ext_disk.h"

namespace kern {

struct block_buffer;
struct inode_record;
struct superblock_record;
struct e4_map_request;


// The deepest tree this system reads: 2^32 blocks never need more levels, and a deeper root
// would size the path past any sane allocation.
constexpr u32 e4_ext_max_depth = 5;
constexpr u32 e4_ext_no_block = 0xFFFFFFFF;
constexpr u32 e4_ext_unwritten_max = 32767;
constexpr u32 e4_ext_init_max = 32768;
// Every path array holds this many levels, whatever the tree's depth: a tree that grows while
// a caller holds its path never outgrows the array.
constexpr u32 e4_ext_path_levels = e4_ext_max_depth + 2;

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
inline void e4_ext_start_set(e4_extent_leaf* e, u64 start) {
    e->start_lo = u32(start);
    e->start_hi = u16(start >> 32);
}
inline void e4_ext_child_set(e4_extent_index* i, u64 child) {
    i->child_lo = u32(child);
    i->child_hi = u16(child >> 32);
    i->unused = 0;
}
inline void e4_ext_mark_unwritten(e4_extent_leaf* e) { e->length = u16(e4_ext_length(e) + ext_extent_init_max); }
inline void e4_ext_mark_initialized(e4_extent_leaf* e) { e->length = u16(e4_ext_length(e)); }
// Sets the length keeping the unwritten mark.
inline void e4_ext_length_set(e4_extent_leaf* e, u32 len, bool unwritten) {
    e->length = u16(unwritten ? len + ext_extent_init_max : len);
}
inline e4_extent_leaf* e4_ext_last_leaf(e4_extent_header* h) { return e4_ext_first_leaf(h) + h->entries - 1; }
inline e4_extent_index* e4_ext_last_index(e4_extent_header* h) { return e4_ext_first_index(h) + h->entries - 1; }
inline u32 e4_ext_tree_depth(const u32* block_map) { return e4_ext_root_header(block_map)->depth; }
// Capacity of a node in a block.
inline u32 e4_ext_block_capacity(u32 block_size) { return (block_size - 12) / 12; }

// 0, or -5 after an inode error naming what is wrong. `capacity` is the node's largest
// allowed entry count (4 for the root). `path` holds the blocks of the nodes from the root's
// child down to this node, its own block last (none for the root): no entry may cover them.
int e4_ext_header_check(inode_record* inode, e4_extent_header* header, u32 expected_depth,
                        const u64* path = nullptr, u32 path_count = 0);
// The same check against explicit limits and a validity test of data ranges, for callers
// without an inode (the reason text, or null when the node is sound).
struct e4_ext_check_env {
    u32 capacity;
    bool (*range_valid)(void* ctx, u64 first, u32 count);
    void* ctx;
    const u64* path;  // as above; may be null
    u32 path_count;
};
// The blocks of path levels 1 to `level` (their buffers' blocks) followed by `own`, into
// `out` (e4_ext_path_levels entries): the count.
u32 e4_ext_path_nodes(const e4_ext_path* path, u32 level, u64 own, u64* out);
const char* e4_ext_node_problem(const e4_extent_header* header, u32 expected_depth, const e4_ext_check_env* env);

// The path to `block` (the given array of e4_ext_path_levels levels is reused, never freed
// here; a new one is allocated when null), or an error value: -12, -5.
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

// The one-extent cache (start 0 remembers a hole); every insertion or removal empties it. A
// mapped range may carry the hole that follows it (`gap` blocks), so that reading a file of
// short extents in order walks the tree once per extent, not once per extent and hole.
void e4_ext_cache_put(inode_record* inode, u32 first, u32 length, u64 start, u32 gap = 0);
void e4_ext_cache_clear(inode_record* inode);
// True, with the remembered range, when the cache covers `block` (in the gap: the hole, start 0).
bool e4_ext_cache_find(inode_record* inode, u32 block, u32* first, u32* length, u64* start);

// Where a new block for `block` should go: next to the path's extent, else near the leaf
// node, else (null path) the inode's group goal.
u64 e4_ext_goal(inode_record* inode, const e4_ext_path* path, u32 block);
// Journal credits for adding one extent of `blocks` blocks at the path.
s32 e4_ext_single_credits(inode_record* inode, u32 blocks, const e4_ext_path* path);
// Metadata blocks to reserve for one more delayed block at `block`.
u32 e4_ext_meta_amount(inode_record* inode, u32 block);
// The same with the inode's reservation lock held by the caller.
u32 e4_ext_meta_amount_locked(inode_record* inode, u32 block);
// Journal access and dirtying of one path level (the root: the inode).
int e4_ext_write_access(journal2_handle* h, inode_record* inode, e4_ext_path* level);
int e4_ext_level_dirty(journal2_handle* h, inode_record* inode, e4_ext_path* level);
void e4_ext_setup(superblock_record* sb);
void e4_ext_teardown(superblock_record* sb);
// 1 when the inode's data bypasses the journal (ordered/write-back regular files, or no
// journal at all), else 0.
int e4_data_not_journalled(inode_record* inode);

// Mapping flags beyond the ones in e4_inode.h.
constexpr u32 e4_get_convert = 0x10;     // the I/O into an unwritten range completed
constexpr u32 e4_get_punch = 0x20;       // a hole punch is running: tree blocks may use reserved space
constexpr u32 e4_get_no_prealloc = 0x40;
constexpr u32 e4_get_keep_size = 0x80;   // same bit as e4_get_prealloc

// Insertion of `newext` at the path (found for its first block). Flags: e4_get_io_prepare
// (never merge), e4_get_punch. 0 or an error (-5, -28, -12, the journal's). The path is
// searched again inside and stays valid for the new extent.
int e4_ext_insert(journal2_handle* h, inode_record* inode, e4_ext_path* path, e4_extent_leaf* newext, u32 flags);
// 1 when two leaf entries can become one.
int e4_ext_mergeable(inode_record* inode, const e4_extent_leaf* left, const e4_extent_leaf* right);
// Merges `ext` with as many following entries of its leaf as possible: 1 if any merged.
int e4_ext_merge_right(inode_record* inode, e4_ext_path* path, e4_extent_leaf* ext);
// Merges with the left neighbour, else with the right ones; the leaf must be writable.
int e4_ext_merge(journal2_handle* h, inode_record* inode, e4_ext_path* path, e4_extent_leaf* ext);
// Carries a changed first key of the leaf up the index levels.
int e4_ext_index_correct(journal2_handle* h, inode_record* inode, e4_ext_path* path);
// Splits the path below `level` (which has a free index entry).
int e4_ext_node_split(journal2_handle* h, inode_record* inode, u32 flags, e4_ext_path* path,
                      e4_extent_leaf* newext, u32 level);

// Split flags.
constexpr u32 e4_split_zeroout_ok = 0x1;
constexpr u32 e4_split_first_unwritten = 0x2;
constexpr u32 e4_split_second_unwritten = 0x4;
constexpr u32 e4_split_first_valid = 0x8;
constexpr u32 e4_split_second_valid = 0x10;

// The mapping of unwritten extents (frees the path).
int e4_ext_unwritten_handle(journal2_handle* h, inode_record* inode, e4_map_request* map, e4_ext_path* path,
                            u32 flags, u32 found, u64 physical);
// Makes the request's range an extent of its own: its length or an error.
int e4_ext_split_range(journal2_handle* h, inode_record* inode, e4_ext_path* path, e4_map_request* map,
                       u32 split_flags, u32 flags);
// Splits the path's extent at `block` (the second part starts there). With flags
// e4_get_io_prepare | e4_get_punch and both unwritten marks when the extent is unwritten this
// is the split a removal makes at its range's end. The path is searched again for `block`
// before the return. 0 or an error.
int e4_ext_split_at(journal2_handle* h, inode_record* inode, e4_ext_path* path, u32 block, u32 split_flags,
                    u32 flags);
// The split before and after I/O into an unwritten extent.
int e4_ext_split_unwritten(journal2_handle* h, inode_record* inode, e4_map_request* map, e4_ext_path* path,
                           u32 flags);
// Writes zeroes over the extent's blocks and waits: 0 or the error.
int e4_ext_zero_fill(inode_record* inode, const e4_extent_leaf* ext);
// Clears the blocks-past-end flag when [block, block + length) reaches the file's last extent.
int e4_eof_flag_clear(journal2_handle* h, inode_record* inode, u32 block, e4_ext_path* path, u32 length);
// Cluster helpers (a cluster is one block on the volumes this system allocates for).
int e4_cluster_reuse_neighbour(superblock_record* sb, e4_map_request* map, const e4_extent_leaf* ext,
                               const e4_ext_path* path);
int e4_delalloc_range_find(inode_record* inode, u32 first, u32 last, int backwards);
int e4_delalloc_cluster_find(inode_record* inode, u32 block, int backwards);
u32 e4_reserved_cluster_count(inode_record* inode, u32 first, u32 count);

}  // namespace kern
