#pragma once
// The on-disk records of the ext family (ext2, ext3 and ext4 share them): the superblock, the
// block-group descriptor, the inode, directory entries with the hashed-index blocks, the
// extended-attribute block and the extent-tree nodes. Every field is little-endian on disk;
// the records are read and written in place inside block buffers, so every size and offset
// is pinned below. The kernel only runs on little-endian x86: the le_ helpers are plain loads
// there, and code that reads a field byte-wise or unaligned goes through them.
#include <bit>

#include "base/types.h"

namespace kern {

static_assert(std::endian::native == std::endian::little, "the ext records are read in place");

inline u16 le16_get(const void* p) {
    const u8* b = static_cast<const u8*>(p);
    return u16(b[0] | b[1] << 8);
}
inline u32 le32_get(const void* p) {
    const u8* b = static_cast<const u8*>(p);
    return u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
}
inline void le16_put(void* p, u16 v) {
    u8* b = static_cast<u8*>(p);
    b[0] = u8(v);
    b[1] = u8(v >> 8);
}
inline void le32_put(void* p, u32 v) {
    u8* b = static_cast<u8*>(p);
    for (int i = 0; i < 4; ++i)
        b[i] = u8(v >> (8 * i));
}
inline u64 lo_hi_64(u32 lo, u32 hi) { return u64(hi) << 32 | lo; }

// ---------------------------------------------------------------------------------------------
// Superblock: 1024 bytes at byte 1024 of the volume.

constexpr u32 ext_superblock_offset = 1024;
constexpr u32 ext_superblock_size = 1024;
constexpr u16 ext_super_magic = 0xEF53;

// State (0x3A).
constexpr u16 ext_state_clean = 0x1;
constexpr u16 ext_state_errors = 0x2;
constexpr u16 ext_state_orphans = 0x4;  // mount state only: the orphan list is being processed

// Error behaviour (0x3C).
constexpr u16 ext_errors_continue = 1;
constexpr u16 ext_errors_read_only = 2;
constexpr u16 ext_errors_panic = 3;

// Revision level (0x4C).
constexpr u32 ext_rev_fixed_inodes = 0;
constexpr u32 ext_rev_dynamic = 1;
constexpr u32 ext_rev0_first_inode = 11;
constexpr u16 ext_rev0_inode_size = 128;

// Compatible features (0x5C).
constexpr u32 ext_compat_journal = 0x4;
constexpr u32 ext_compat_xattr = 0x8;
constexpr u32 ext_compat_resize_inode = 0x10;
constexpr u32 ext_compat_dir_index = 0x20;
// Incompatible features (0x60).
constexpr u32 ext_incompat_filetype = 0x2;
constexpr u32 ext_incompat_recover = 0x4;
constexpr u32 ext_incompat_journal_dev = 0x8;
constexpr u32 ext_incompat_meta_bg = 0x10;
constexpr u32 ext_incompat_extents = 0x40;
constexpr u32 ext_incompat_64bit = 0x80;
constexpr u32 ext_incompat_mmp = 0x100;
constexpr u32 ext_incompat_flex_bg = 0x200;
// Read-only-compatible features (0x64).
constexpr u32 ext_ro_compat_sparse_super = 0x1;
constexpr u32 ext_ro_compat_large_file = 0x2;
constexpr u32 ext_ro_compat_btree_dir = 0x4;
constexpr u32 ext_ro_compat_huge_file = 0x8;
constexpr u32 ext_ro_compat_gdt_csum = 0x10;
constexpr u32 ext_ro_compat_dir_nlink = 0x20;
constexpr u32 ext_ro_compat_extra_isize = 0x40;
constexpr u32 ext_ro_compat_bigalloc = 0x200;
constexpr u32 ext_ro_compat_metadata_csum = 0x400;

// What ext4 knows: an incompatible bit outside the first mask refuses every mount, a
// read-only-compatible bit outside the second refuses a writable one.
constexpr u32 e4_feature_incompat_supported = 0x3D6;
constexpr u32 e4_feature_ro_compat_supported = 0x27F;
static_assert(e4_feature_incompat_supported ==
              (ext_incompat_filetype | ext_incompat_recover | ext_incompat_meta_bg | ext_incompat_extents |
               ext_incompat_64bit | ext_incompat_mmp | ext_incompat_flex_bg));

// Default mount options (0x100).
constexpr u32 ext_defm_debug = 0x1;
constexpr u32 ext_defm_bsd_groups = 0x2;
constexpr u32 ext_defm_uid16 = 0x10;
constexpr u32 ext_defm_user_xattr = 0x4;
constexpr u32 ext_defm_acl = 0x8;
constexpr u32 ext_defm_jmode_mask = 0x60;  // 0x20 journalled, 0x40 ordered, 0x60 write-back data
constexpr u32 ext_defm_jmode_journal = 0x20;
constexpr u32 ext_defm_jmode_ordered = 0x40;
constexpr u32 ext_defm_jmode_writeback = 0x60;
constexpr u32 ext_defm_nobarrier = 0x100;
constexpr u32 ext_defm_block_validity = 0x200;
constexpr u32 ext_defm_discard = 0x400;
constexpr u32 ext_defm_nodelalloc = 0x800;

// Flags (0x160).
constexpr u32 ext_flags_signed_hash = 0x1;
constexpr u32 ext_flags_unsigned_hash = 0x2;

struct e4_disk_superblock {
    u32 inodes_count;           // 0x00
    u32 blocks_count_lo;        // 0x04
    u32 reserved_blocks_lo;     // 0x08
    u32 free_blocks_lo;         // 0x0C
    u32 free_inodes;            // 0x10
    u32 first_data_block;       // 0x14
    u32 log_block_size;         // 0x18: log2(block size) - 10
    u32 log_cluster_size;       // 0x1C: log2(fragment or cluster size) - 10
    u32 blocks_per_group;       // 0x20
    u32 clusters_per_group;     // 0x24
    u32 inodes_per_group;       // 0x28
    u32 mount_time;             // 0x2C
    u32 write_time;             // 0x30
    u16 mount_count;            // 0x34
    s16 max_mount_count;        // 0x36
    u16 magic;                  // 0x38
    u16 state;                  // 0x3A
    u16 errors;                 // 0x3C
    u16 minor_rev_level;        // 0x3E
    u32 last_check;             // 0x40
    u32 check_interval;         // 0x44
    u32 creator_os;             // 0x48
    u32 rev_level;              // 0x4C
    u16 default_reserved_uid;   // 0x50
    u16 default_reserved_gid;   // 0x52
    u32 first_inode;            // 0x54
    u16 inode_size;             // 0x58
    u16 group_number;           // 0x5A: group holding this copy
    u32 compat_features;        // 0x5C
    u32 incompat_features;      // 0x60
    u32 ro_compat_features;     // 0x64
    u8 volume_id[16];           // 0x68
    u8 volume_name[16];         // 0x78
    u8 last_mounted[64];        // 0x88
    u32 compression_bitmap;     // 0xC8
    u8 prealloc_blocks;         // 0xCC
    u8 prealloc_dir_blocks;     // 0xCD
    u16 reserved_desc_blocks;   // 0xCE
    u8 journal_volume_id[16];   // 0xD0
    u32 journal_inode;          // 0xE0
    u32 journal_device;         // 0xE4
    u32 last_orphan;            // 0xE8
    u32 hash_seed[4];           // 0xEC
    u8 default_hash_version;    // 0xFC
    u8 journal_backup_type;     // 0xFD
    u16 desc_size;              // 0xFE
    u32 default_mount_options;  // 0x100
    u32 first_meta_group;       // 0x104
    u32 make_time;              // 0x108
    u32 journal_blocks[17];     // 0x10C
    u32 blocks_count_hi;        // 0x150
    u32 reserved_blocks_hi;     // 0x154
    u32 free_blocks_hi;         // 0x158
    u16 min_extra_inode_size;   // 0x15C
    u16 want_extra_inode_size;  // 0x15E
    u32 flags;                  // 0x160
    u16 raid_stride;            // 0x164
    u16 mmp_interval;           // 0x166
    u32 mmp_block_lo;           // 0x168
    u32 mmp_block_hi;           // 0x16C
    u32 raid_stripe_width;      // 0x170
    u8 log_groups_per_flex;     // 0x174
    u8 checksum_type;           // 0x175
    u16 pad_176;                // 0x176
    u32 kbytes_written_lo;      // 0x178
    u32 kbytes_written_hi;      // 0x17C
    u32 snapshot_inode;         // 0x180
    u32 snapshot_id;            // 0x184
    u32 snapshot_reserved_lo;   // 0x188
    u32 snapshot_reserved_hi;   // 0x18C
    u32 snapshot_list;          // 0x190
    // The error record.
    u32 error_count;            // 0x194
    u32 first_error_time;       // 0x198
    u32 first_error_inode;      // 0x19C
    u32 first_error_block_lo;   // 0x1A0
    u32 first_error_block_hi;   // 0x1A4
    u8 first_error_function[32];  // 0x1A8
    u32 first_error_line;       // 0x1C8
    u32 last_error_time;        // 0x1CC
    u32 last_error_inode;       // 0x1D0
    u32 last_error_line;        // 0x1D4
    u32 last_error_block_lo;    // 0x1D8
    u32 last_error_block_hi;    // 0x1DC
    u8 last_error_function[32];   // 0x1E0
    char mount_options[64];     // 0x200: zero-terminated, parsed before the caller's options
    u32 usr_quota_inode;        // 0x240
    u32 grp_quota_inode;        // 0x244
    u32 overhead_clusters;      // 0x248: 0 means computed at mount
    u8 unused_tail[0x3FC - 0x24C];  // 0x24C: not read or written by this system
    u32 checksum;               // 0x3FC: crc32c of the bytes before it, with metadata checksums
};
static_assert(sizeof(e4_disk_superblock) == ext_superblock_size);
static_assert(offsetof(e4_disk_superblock, free_blocks_lo) == 0x0C);
static_assert(offsetof(e4_disk_superblock, first_data_block) == 0x14);
static_assert(offsetof(e4_disk_superblock, log_block_size) == 0x18);
static_assert(offsetof(e4_disk_superblock, log_cluster_size) == 0x1C);
static_assert(offsetof(e4_disk_superblock, inodes_per_group) == 0x28);
static_assert(offsetof(e4_disk_superblock, mount_count) == 0x34);
static_assert(offsetof(e4_disk_superblock, max_mount_count) == 0x36);
static_assert(offsetof(e4_disk_superblock, magic) == 0x38);
static_assert(offsetof(e4_disk_superblock, state) == 0x3A);
static_assert(offsetof(e4_disk_superblock, errors) == 0x3C);
static_assert(offsetof(e4_disk_superblock, last_check) == 0x40);
static_assert(offsetof(e4_disk_superblock, check_interval) == 0x44);
static_assert(offsetof(e4_disk_superblock, rev_level) == 0x4C);
static_assert(offsetof(e4_disk_superblock, default_reserved_uid) == 0x50);
static_assert(offsetof(e4_disk_superblock, default_reserved_gid) == 0x52);
static_assert(offsetof(e4_disk_superblock, first_inode) == 0x54);
static_assert(offsetof(e4_disk_superblock, inode_size) == 0x58);
static_assert(offsetof(e4_disk_superblock, compat_features) == 0x5C);
static_assert(offsetof(e4_disk_superblock, incompat_features) == 0x60);
static_assert(offsetof(e4_disk_superblock, ro_compat_features) == 0x64);
static_assert(offsetof(e4_disk_superblock, volume_id) == 0x68);
static_assert(offsetof(e4_disk_superblock, last_mounted) == 0x88);
static_assert(offsetof(e4_disk_superblock, reserved_desc_blocks) == 0xCE);
static_assert(offsetof(e4_disk_superblock, journal_volume_id) == 0xD0);
static_assert(offsetof(e4_disk_superblock, journal_inode) == 0xE0);
static_assert(offsetof(e4_disk_superblock, journal_device) == 0xE4);
static_assert(offsetof(e4_disk_superblock, last_orphan) == 0xE8);
static_assert(offsetof(e4_disk_superblock, hash_seed) == 0xEC);
static_assert(offsetof(e4_disk_superblock, default_hash_version) == 0xFC);
static_assert(offsetof(e4_disk_superblock, desc_size) == 0xFE);
static_assert(offsetof(e4_disk_superblock, default_mount_options) == 0x100);
static_assert(offsetof(e4_disk_superblock, first_meta_group) == 0x104);
static_assert(offsetof(e4_disk_superblock, blocks_count_hi) == 0x150);
static_assert(offsetof(e4_disk_superblock, reserved_blocks_hi) == 0x154);
static_assert(offsetof(e4_disk_superblock, want_extra_inode_size) == 0x15E);
static_assert(offsetof(e4_disk_superblock, flags) == 0x160);
static_assert(offsetof(e4_disk_superblock, log_groups_per_flex) == 0x174);
static_assert(offsetof(e4_disk_superblock, error_count) == 0x194);
static_assert(offsetof(e4_disk_superblock, first_error_block_lo) == 0x1A0);
static_assert(offsetof(e4_disk_superblock, first_error_function) == 0x1A8);
static_assert(offsetof(e4_disk_superblock, first_error_line) == 0x1C8);
static_assert(offsetof(e4_disk_superblock, last_error_time) == 0x1CC);
static_assert(offsetof(e4_disk_superblock, last_error_block_lo) == 0x1D8);
static_assert(offsetof(e4_disk_superblock, last_error_function) == 0x1E0);
static_assert(offsetof(e4_disk_superblock, mount_options) == 0x200);
static_assert(offsetof(e4_disk_superblock, overhead_clusters) == 0x248);
static_assert(offsetof(e4_disk_superblock, unused_tail) == 0x24C);
static_assert(offsetof(e4_disk_superblock, checksum) == 0x3FC);
static_assert(offsetof(e4_disk_superblock, free_blocks_hi) == 0x158);
static_assert(offsetof(e4_disk_superblock, min_extra_inode_size) == 0x15C);
static_assert(offsetof(e4_disk_superblock, raid_stride) == 0x164);
static_assert(offsetof(e4_disk_superblock, mmp_interval) == 0x166);
static_assert(offsetof(e4_disk_superblock, mmp_block_lo) == 0x168);
static_assert(offsetof(e4_disk_superblock, raid_stripe_width) == 0x170);
static_assert(offsetof(e4_disk_superblock, kbytes_written_lo) == 0x178);
static_assert(offsetof(e4_disk_superblock, first_error_time) == 0x198);
static_assert(offsetof(e4_disk_superblock, first_error_inode) == 0x19C);
static_assert(offsetof(e4_disk_superblock, last_error_inode) == 0x1D0);
static_assert(offsetof(e4_disk_superblock, last_error_line) == 0x1D4);
// The error area, kept across a journal replay.
constexpr u32 ext_error_area_offset = 0x194;
constexpr u32 ext_error_area_size = 0x200 - 0x194;
static_assert(ext_error_area_size == 108);

inline u64 e4_sb_blocks_count(const e4_disk_superblock* s, bool wide) {
    return lo_hi_64(s->blocks_count_lo, wide ? s->blocks_count_hi : 0);
}
inline u64 e4_sb_reserved_blocks(const e4_disk_superblock* s, bool wide) {
    return lo_hi_64(s->reserved_blocks_lo, wide ? s->reserved_blocks_hi : 0);
}
// ext4 reads and writes the 64-bit counts as both halves whatever the features say.
inline u64 e4_sb_blocks_count64(const e4_disk_superblock* s) { return lo_hi_64(s->blocks_count_lo, s->blocks_count_hi); }
inline u64 e4_sb_reserved_blocks64(const e4_disk_superblock* s) {
    return lo_hi_64(s->reserved_blocks_lo, s->reserved_blocks_hi);
}
inline u64 e4_sb_free_blocks64(const e4_disk_superblock* s) { return lo_hi_64(s->free_blocks_lo, s->free_blocks_hi); }
inline void e4_sb_free_blocks_set(e4_disk_superblock* s, u64 v) {
    s->free_blocks_lo = u32(v);
    s->free_blocks_hi = u32(v >> 32);
}
inline void e4_sb_blocks_count_set(e4_disk_superblock* s, u64 v) {
    s->blocks_count_lo = u32(v);
    s->blocks_count_hi = u32(v >> 32);
}
inline u64 e4_sb_kbytes_written(const e4_disk_superblock* s) {
    return lo_hi_64(s->kbytes_written_lo, s->kbytes_written_hi);
}
inline void e4_sb_kbytes_written_set(e4_disk_superblock* s, u64 v) {
    s->kbytes_written_lo = u32(v);
    s->kbytes_written_hi = u32(v >> 32);
}

// ---------------------------------------------------------------------------------------------
// Block-group descriptor: 32 bytes (ext2, ext3, ext4 without the 64-bit feature), or with the
// 64-bit feature the superblock's descriptor size, whose second 32 bytes hold the high halves.

constexpr u32 ext_desc_size = 32;
constexpr u32 ext_desc_size_64bit_min = 64;

constexpr u16 ext_bg_inode_uninit = 0x0001;
constexpr u16 ext_bg_block_uninit = 0x0002;
constexpr u16 ext_bg_inode_zeroed = 0x0004;

struct e4_disk_group_desc {
    u32 block_bitmap_lo;    // 0x00
    u32 inode_bitmap_lo;    // 0x04
    u32 inode_table_lo;     // 0x08
    u16 free_blocks_lo;     // 0x0C: free clusters
    u16 free_inodes_lo;     // 0x0E
    u16 used_dirs_lo;       // 0x10
    u16 flags;              // 0x12
    u8 reserved_14[8];      // 0x14
    u16 itable_unused_lo;   // 0x1C
    u16 checksum;           // 0x1E
};
static_assert(sizeof(e4_disk_group_desc) == ext_desc_size);
static_assert(offsetof(e4_disk_group_desc, inode_bitmap_lo) == 0x04);
static_assert(offsetof(e4_disk_group_desc, inode_table_lo) == 0x08);
static_assert(offsetof(e4_disk_group_desc, free_blocks_lo) == 0x0C);
static_assert(offsetof(e4_disk_group_desc, free_inodes_lo) == 0x0E);
static_assert(offsetof(e4_disk_group_desc, used_dirs_lo) == 0x10);
static_assert(offsetof(e4_disk_group_desc, flags) == 0x12);
static_assert(offsetof(e4_disk_group_desc, itable_unused_lo) == 0x1C);
static_assert(offsetof(e4_disk_group_desc, checksum) == 0x1E);

// The second half of a descriptor of 64 bytes or more.
struct e4_disk_group_desc_high {
    u32 block_bitmap_hi;    // 0x20
    u32 inode_bitmap_hi;    // 0x24
    u32 inode_table_hi;     // 0x28
    u16 free_blocks_hi;     // 0x2C
    u16 free_inodes_hi;     // 0x2E
    u16 used_dirs_hi;       // 0x30
    u16 itable_unused_hi;   // 0x32
    u8 reserved_34[12];     // 0x34
};
static_assert(sizeof(e4_disk_group_desc_high) == 32);
static_assert(offsetof(e4_disk_group_desc_high, free_blocks_hi) == 0x2C - 0x20);
static_assert(offsetof(e4_disk_group_desc_high, itable_unused_hi) == 0x32 - 0x20);

// The high half of a descriptor, or null when the descriptors have no high half.
inline const e4_disk_group_desc_high* e4_desc_high(const e4_disk_group_desc* d, u32 desc_size) {
    if (desc_size < ext_desc_size_64bit_min)
        return nullptr;
    return reinterpret_cast<const e4_disk_group_desc_high*>(d + 1);
}
inline e4_disk_group_desc_high* e4_desc_high(e4_disk_group_desc* d, u32 desc_size) {
    if (desc_size < ext_desc_size_64bit_min)
        return nullptr;
    return reinterpret_cast<e4_disk_group_desc_high*>(d + 1);
}
constexpr u32 ext_desc_size_max = 1024;
constexpr u32 ext_desc_checksum_offset = 0x1E;
static_assert(offsetof(e4_disk_group_desc, checksum) == ext_desc_checksum_offset);

// ---------------------------------------------------------------------------------------------
// Inode: 128 bytes, and on volumes with larger inodes an extra part whose first
// (extra inode size) bytes hold the fields from 0x80 on.

constexpr u32 ext_inode_base_size = 128;
constexpr u32 ext_inode_extra_known = 28;  // the extra fields this system knows
constexpr u32 ext_block_map_words = 15;
constexpr u32 ext_direct_blocks = 12;
constexpr u32 ext_single_indirect = 12;
constexpr u32 ext_double_indirect = 13;
constexpr u32 ext_triple_indirect = 14;
constexpr u32 ext_fast_symlink_max = 59;  // text bytes in the block map, plus the zero

constexpr u32 ext_root_inode = 2;
constexpr u32 ext_resize_inode = 7;
constexpr u32 ext_journal_inode = 8;

// File type in the mode's upper 4 bits.
constexpr u16 ext_mode_type_mask = 0xF000;
constexpr u16 ext_mode_fifo = 0x1000;
constexpr u16 ext_mode_char = 0x2000;
constexpr u16 ext_mode_dir = 0x4000;
constexpr u16 ext_mode_block = 0x6000;
constexpr u16 ext_mode_regular = 0x8000;
constexpr u16 ext_mode_symlink = 0xA000;
constexpr u16 ext_mode_socket = 0xC000;

// Inode flags (0x20).
constexpr u32 ext_iflag_sync = 0x8;
constexpr u32 ext_iflag_immutable = 0x10;
constexpr u32 ext_iflag_append = 0x20;
constexpr u32 ext_iflag_no_atime = 0x80;
constexpr u32 ext_iflag_index = 0x1000;
constexpr u32 ext_iflag_journal_data = 0x4000;
constexpr u32 ext_iflag_dir_sync = 0x10000;
constexpr u32 ext_iflag_top_dir = 0x20000;
constexpr u32 ext_iflag_huge_file = 0x40000;
constexpr u32 ext_iflag_extents = 0x80000;

// The in-inode extended-attribute area's magic, at 128 + extra inode size.
constexpr u32 ext_xattr_magic = 0xEA020000;

struct e4_disk_inode {
    u16 mode;                 // 0x00
    u16 uid_lo;               // 0x02
    u32 size_lo;              // 0x04
    u32 access_time;          // 0x08
    u32 change_time;          // 0x0C
    u32 modify_time;          // 0x10
    u32 delete_time;          // 0x14
    u16 gid_lo;               // 0x18
    u16 links_count;          // 0x1A
    u32 blocks_lo;            // 0x1C
    u32 flags;                // 0x20
    u32 version_lo;           // 0x24: not used by ext2
    u32 block[ext_block_map_words];  // 0x28
    u32 generation;           // 0x64
    u32 file_acl_lo;          // 0x68
    u32 size_high;            // 0x6C: regular files; ext2's directory ACL word for others
    u32 fragment_address;     // 0x70
    // 0x74: ext4's block count high half; ext2's fragment number and size.
    union {
        u16 blocks_hi;
        struct {
            u8 fragment_number;
            u8 fragment_size;
        };
    };
    u16 file_acl_hi;          // 0x76: not used by ext2
    u16 uid_hi;               // 0x78
    u16 gid_hi;               // 0x7A
    u32 reserved_7c;          // 0x7C
    // Extra part: present only when the inode size is above 128, and each field only when
    // 128 + extra_size reaches its end.
    u16 extra_size;           // 0x80
    u16 reserved_82;          // 0x82
    u32 change_time_extra;    // 0x84: nanoseconds << 2 | epoch bits
    u32 modify_time_extra;    // 0x88
    u32 access_time_extra;    // 0x8C
    u32 create_time;          // 0x90
    u32 create_time_extra;    // 0x94
    u32 version_hi;           // 0x98
};
static_assert(sizeof(e4_disk_inode) == ext_inode_base_size + ext_inode_extra_known);
static_assert(offsetof(e4_disk_inode, size_lo) == 0x04);
static_assert(offsetof(e4_disk_inode, delete_time) == 0x14);
static_assert(offsetof(e4_disk_inode, gid_lo) == 0x18);
static_assert(offsetof(e4_disk_inode, links_count) == 0x1A);
static_assert(offsetof(e4_disk_inode, blocks_lo) == 0x1C);
static_assert(offsetof(e4_disk_inode, flags) == 0x20);
static_assert(offsetof(e4_disk_inode, version_lo) == 0x24);
static_assert(offsetof(e4_disk_inode, block) == 0x28);
static_assert(offsetof(e4_disk_inode, generation) == 0x64);
static_assert(offsetof(e4_disk_inode, file_acl_lo) == 0x68);
static_assert(offsetof(e4_disk_inode, size_high) == 0x6C);
static_assert(offsetof(e4_disk_inode, fragment_address) == 0x70);
static_assert(offsetof(e4_disk_inode, blocks_hi) == 0x74);
static_assert(offsetof(e4_disk_inode, fragment_number) == 0x74);
static_assert(offsetof(e4_disk_inode, fragment_size) == 0x75);
static_assert(offsetof(e4_disk_inode, file_acl_hi) == 0x76);
static_assert(offsetof(e4_disk_inode, uid_hi) == 0x78);
static_assert(offsetof(e4_disk_inode, gid_hi) == 0x7A);
static_assert(offsetof(e4_disk_inode, extra_size) == 0x80);
static_assert(offsetof(e4_disk_inode, change_time_extra) == 0x84);
static_assert(offsetof(e4_disk_inode, modify_time_extra) == 0x88);
static_assert(offsetof(e4_disk_inode, access_time_extra) == 0x8C);
static_assert(offsetof(e4_disk_inode, create_time) == 0x90);
static_assert(offsetof(e4_disk_inode, create_time_extra) == 0x94);
static_assert(offsetof(e4_disk_inode, version_hi) == 0x98);

// Whether an inode of the given extra size holds the extra field that ends at `field_end`
// (an offset from the start of the inode).
constexpr bool e4_inode_has_extra_field(u32 extra_size, u32 field_end) {
    return ext_inode_base_size + extra_size >= field_end;
}

// Device numbers in the block map: the old form keeps major and minor below 256 in word 0,
// the new form (word 0 zero) packs them into word 1.
inline bool ext_dev_old_form_fits(u32 major, u32 minor) { return major < 256 && minor < 256; }
inline u32 ext_dev_old_encode(u32 major, u32 minor) { return major << 8 | minor; }
inline u32 ext_dev_new_encode(u32 major, u32 minor) {
    return (minor & 0xFF) | (major << 8) | ((minor & 0xFFF00) << 12);
}
inline void ext_dev_decode(const u32* block, u32* major, u32* minor) {
    if (block[0]) {
        *major = (block[0] >> 8) & 0xFF;
        *minor = block[0] & 0xFF;
    } else {
        *major = (block[1] >> 8) & 0xFFF;
        *minor = (block[1] & 0xFF) | ((block[1] >> 12) & 0xFFF00);
    }
}

// ---------------------------------------------------------------------------------------------
// Directory entries: each entry's record length leads to the next; the record lengths of one
// block add up to the block size.

constexpr u32 ext_name_max = 255;
constexpr u32 ext_dir_entry_header = 8;
constexpr u32 ext_dir_pad = 4;

// File-type codes of the entry's byte at offset 7.
enum : u8 {
    ext_ft_unknown = 0,
    ext_ft_regular = 1,
    ext_ft_dir = 2,
    ext_ft_char = 3,
    ext_ft_block = 4,
    ext_ft_fifo = 5,
    ext_ft_socket = 6,
    ext_ft_symlink = 7,
    ext_ft_max = 8,
};

struct e4_disk_dir_entry {
    u32 inode;        // 0: 0 marks an unused entry
    u16 rec_len;      // 4
    u8 name_len;      // 6
    u8 file_type;     // 7: 0 without the file-type feature
    char name[];      // 8: name_len bytes, not terminated
};
static_assert(sizeof(e4_disk_dir_entry) == ext_dir_entry_header);
static_assert(offsetof(e4_disk_dir_entry, rec_len) == 4);
static_assert(offsetof(e4_disk_dir_entry, name_len) == 6);
static_assert(offsetof(e4_disk_dir_entry, file_type) == 7);
static_assert(offsetof(e4_disk_dir_entry, name) == 8);

// The older form: one 16-bit name length and no file type. Writers keep byte 7 zero without
// the file-type feature, so both forms read the same length.
struct e4_disk_dir_entry_old {
    u32 inode;
    u16 rec_len;
    u16 name_len;
    char name[];
};
static_assert(sizeof(e4_disk_dir_entry_old) == ext_dir_entry_header);
static_assert(offsetof(e4_disk_dir_entry_old, name_len) == 6);

// The record length an entry with an n-byte name needs: the header and the name rounded up
// to 4 bytes (12 for names of 1..4 bytes, 264 for 255).
constexpr u32 ext_dir_rec_len(u32 name_len) { return (name_len + ext_dir_entry_header + 3) & ~3u; }
static_assert(ext_dir_rec_len(1) == 12 && ext_dir_rec_len(4) == 12 && ext_dir_rec_len(5) == 16);
static_assert(ext_dir_rec_len(255) == 264);

// File-type code of an inode mode (0 for an unknown type).
constexpr u8 ext_file_type_of_mode(u16 mode) {
    switch (mode & ext_mode_type_mask) {
    case ext_mode_regular: return ext_ft_regular;
    case ext_mode_dir: return ext_ft_dir;
    case ext_mode_char: return ext_ft_char;
    case ext_mode_block: return ext_ft_block;
    case ext_mode_fifo: return ext_ft_fifo;
    case ext_mode_socket: return ext_ft_socket;
    case ext_mode_symlink: return ext_ft_symlink;
    default: return ext_ft_unknown;
    }
}

// The directory-entry type a reader of the directory sees (the type bits of an inode mode,
// shifted down) for a file-type code; 0 (unknown) for codes past the table.
constexpr u32 ext_dir_type_of_file_type(u32 code) {
    constexpr u8 types[ext_ft_max] = {0, ext_mode_regular >> 12, ext_mode_dir >> 12, ext_mode_char >> 12,
                                      ext_mode_block >> 12, ext_mode_fifo >> 12, ext_mode_socket >> 12,
                                      ext_mode_symlink >> 12};
    return code < ext_ft_max ? types[code] : 0;
}
static_assert(ext_dir_type_of_file_type(ext_ft_dir) == 4 && ext_dir_type_of_file_type(ext_ft_regular) == 8);

// Hashed-index blocks. Entry 0 of an index array holds the limit and the count in place of
// its hash; the block field uses only its low 24 bits when read.
constexpr u32 ext_hidx_block_mask = 0x00FFFFFF;
constexpr u32 ext_hidx_info_length = 8;
constexpr u32 ext_hidx_max_levels = 1;

struct e4_hidx_entry {
    u32 hash;
    u32 block;
};
static_assert(sizeof(e4_hidx_entry) == 8);

struct e4_hidx_count_limit {
    u16 limit;
    u16 count;
    u32 block;  // of entry 0
};
static_assert(sizeof(e4_hidx_count_limit) == sizeof(e4_hidx_entry));

struct e4_hidx_root_info {
    u32 reserved;
    u8 hash_version;
    u8 info_length;
    u8 indirect_levels;
    u8 flags;
};
static_assert(sizeof(e4_hidx_root_info) == ext_hidx_info_length);

struct e4_hidx_root {
    u32 dot_inode;          // 0x00
    u16 dot_rec_len;        // 0x04: 12
    u8 dot_name_len;        // 0x06
    u8 dot_file_type;       // 0x07
    char dot_name[4];       // 0x08
    u32 dotdot_inode;       // 0x0C
    u16 dotdot_rec_len;     // 0x10: block size - 12
    u8 dotdot_name_len;     // 0x12
    u8 dotdot_file_type;    // 0x13
    char dotdot_name[4];    // 0x14
    e4_hidx_root_info info; // 0x18
    e4_hidx_entry entries[];  // 0x18 + info length (8 as written)
};
static_assert(offsetof(e4_hidx_root, dotdot_inode) == 0x0C);
static_assert(offsetof(e4_hidx_root, dotdot_rec_len) == 0x10);
static_assert(offsetof(e4_hidx_root, info) == 0x18);
static_assert(offsetof(e4_hidx_root, info) + offsetof(e4_hidx_root_info, hash_version) == 0x1C);
static_assert(offsetof(e4_hidx_root, info) + offsetof(e4_hidx_root_info, indirect_levels) == 0x1E);
static_assert(offsetof(e4_hidx_root, entries) == 0x20);

struct e4_hidx_node {
    u32 fake_inode;         // 0x00: 0
    u16 fake_rec_len;       // 0x04: block size
    u8 fake_name_len;       // 0x06: 0
    u8 fake_file_type;      // 0x07: 0
    e4_hidx_entry entries[];  // 0x08
};
static_assert(offsetof(e4_hidx_node, entries) == 0x08);

constexpr u32 ext_hidx_root_limit(u32 block_size) { return (block_size - 32) / 8; }
constexpr u32 ext_hidx_node_limit(u32 block_size) { return (block_size - 8) / 8; }
static_assert(ext_hidx_root_limit(1024) == 124 && ext_hidx_node_limit(1024) == 127);
static_assert(ext_hidx_root_limit(4096) == 508 && ext_hidx_node_limit(4096) == 511);

// ---------------------------------------------------------------------------------------------
// Extended-attribute block and entries.

struct e4_xattr_block_header {
    u32 magic;          // 0x00: ext_xattr_magic
    u32 refcount;       // 0x04
    u32 blocks;         // 0x08: always 1
    u32 hash;           // 0x0C
    u32 reserved[4];    // 0x10
};
static_assert(sizeof(e4_xattr_block_header) == 32);

struct e4_xattr_entry {
    u8 name_len;        // 0
    u8 name_index;      // 1
    u16 value_offset;   // 2
    u32 value_block;    // 4
    u32 value_size;     // 8
    u32 hash;           // 12
    char name[];        // 16
};
static_assert(sizeof(e4_xattr_entry) == 16);
static_assert(offsetof(e4_xattr_entry, value_size) == 8);
constexpr u32 ext_xattr_entry_len(u32 name_len) { return (name_len + 16 + 3) & ~3u; }

// ---------------------------------------------------------------------------------------------
// Extent-tree nodes: a 12-byte header and 12-byte entries; the root lives in the inode's
// 60-byte block map.

constexpr u16 ext_extent_magic = 0xF30A;
constexpr u16 ext_extent_init_max = 32768;  // longer lengths mark unwritten extents

struct e4_extent_header {
    u16 magic;
    u16 entries;
    u16 max_entries;
    u16 depth;
    u32 generation;
};
static_assert(sizeof(e4_extent_header) == 12);
static_assert(offsetof(e4_extent_header, depth) == 6);

struct e4_extent_index {
    u32 first_block;
    u32 child_lo;
    u16 child_hi;
    u16 unused;
};
static_assert(sizeof(e4_extent_index) == 12);
static_assert(offsetof(e4_extent_index, child_hi) == 8);

struct e4_extent_leaf {
    u32 first_block;
    u16 length;
    u16 start_hi;
    u32 start_lo;
};
static_assert(sizeof(e4_extent_leaf) == 12);
static_assert(offsetof(e4_extent_leaf, start_hi) == 6);
static_assert(offsetof(e4_extent_leaf, start_lo) == 8);
constexpr u32 ext_extent_root_entries = (ext_block_map_words * 4 - 12) / 12;
static_assert(ext_extent_root_entries == 4);

}  // namespace kern
