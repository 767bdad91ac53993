#pragma once
// The checks ext2 applies to what it reads from a disk before it trusts it: the superblock's
// geometry, each group descriptor's placement, and the entries of a directory page. They
// read only the bytes handed to them (no buffers, no locks), so they run as they are under
// the fuzzer.
#include "base/types.h"
#include "extfs/shared/ext_disk.h"

namespace kern {

// Incompatible and read-only-compatible features ext2 knows.
constexpr u32 e2_incompat_supported = ext_incompat_filetype | ext_incompat_meta_bg;
constexpr u32 e2_ro_compat_supported = ext_ro_compat_sparse_super | ext_ro_compat_large_file | ext_ro_compat_btree_dir;
// Largest block-size logarithm (0x18) that a block buffer can hold: 4096-byte blocks.
constexpr u32 e2_log_block_size_max = 2;

enum e2_sb_defect : int {
    e2_sb_ok = 0,
    e2_sb_bad_magic,
    e2_sb_incompat,          // unsupported incompatible features (in *bits)
    e2_sb_ro_compat,         // unsupported read-only-compatible features on a writable mount
    e2_sb_block_size,        // a block-size logarithm beyond what buffers hold
    e2_sb_inode_size,        // not a power of two in [128, block size]
    e2_sb_not_ext2,          // fragment size 0, no inodes per block or group, no blocks per group
    e2_sb_fragment_size,     // differs from the block size
    e2_sb_group_sizes,       // a per-group count above 8 x block size
    e2_sb_blocks_count,      // at or below the first data block
    e2_sb_first_data_block,  // not the block after the boot record's kilobyte (1 for 1 KB blocks, else 0)
    e2_sb_past_device,       // more blocks than the device holds
};

// What the superblock gives the mount, computed once it is checked.
struct e2_geometry {
    u32 block_size, block_bits;
    u32 fragment_size;
    u32 inode_size, first_inode;
    u32 inodes_per_block;
    u32 itable_blocks_per_group;
    u32 descs_per_block, descs_per_block_bits;
    u32 addr_per_block_bits;
    u32 groups;
    u32 desc_blocks;
};

// Checks the superblock in the order the mount does; on success fills *g. `bits` receives
// the offending feature bits for the feature defects. `device_bytes` is the size of the
// device the volume lies on (all-ones when unknown).
e2_sb_defect e2_superblock_check(const e4_disk_superblock* s, bool read_only, e2_geometry* g, u32* bits,
                                 u32 incompat_supported = e2_incompat_supported,
                                 u32 ro_compat_supported = e2_ro_compat_supported, u64 device_bytes = ~0ull);
const char* e2_sb_defect_text(e2_sb_defect d);

// Whether the group holds a copy of the superblock (every group without the sparse feature;
// else groups 0, 1 and the powers of 3, 5 and 7).
bool e2_group_has_super_copy(const e4_disk_superblock* s, u32 group);
// The blocks at the start of a group that its superblock copy, descriptor copies and the
// descriptors' reserved growth take (0 for a group without any).
u32 e2_group_head_blocks(const e4_disk_superblock* s, u32 desc_blocks, u32 descs_per_block, u32 group);

// A group's descriptor must keep its bitmaps inside the group and its inode table wholly
// inside it, all three clear of the group's head blocks and of each other. 0, or 1 for a bad
// block bitmap, 2 inode bitmap, 3 inode table.
// Device block of descriptor block `i` of a checked superblock whose primary copy lies in
// device block `sb_block` (meta groups keep theirs at their first group's start).
u64 e2_desc_block_at(const e4_disk_superblock* s, const e2_geometry* g, u64 sb_block, u32 i);

int e2_group_desc_check(const e4_disk_superblock* s, const e2_geometry* g, u32 group, const e4_disk_group_desc* d);

enum e2_dir_defect_kind : int {
    e2_dir_ok = 0,
    e2_dir_bad_size,         // the page's limit is not a whole number of chunks
    e2_dir_short_rec,        // record length below 12
    e2_dir_unaligned_rec,    // record length not a multiple of 4
    e2_dir_rec_too_small,    // record length below what the name needs
    e2_dir_crosses_chunk,    // the entry runs over a chunk boundary
    e2_dir_bad_inode,        // inode number above the inodes count
    e2_dir_spans_page,       // the last entry runs past the page's limit
};

struct e2_dir_defect {
    e2_dir_defect_kind kind;
    u32 offset;  // within the page
    u32 inode;
    u32 rec_len;
    u32 name_len;
};

// Checks the entries of one directory page up to `limit` (4096, or the directory's size
// within its last page). A limit of 0 passes.
bool e2_dir_page_check(const u8* page, u32 limit, u32 chunk_size, u32 inodes_count, e2_dir_defect* defect);
const char* e2_dir_defect_text(e2_dir_defect_kind k);

}  // namespace kern
