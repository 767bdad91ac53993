#pragma once
// File-system statistics: the 32-bit user record of the plain calls beside the record a
// superblock's statistics operation fills (vfs/objects/fs_stats.h, the 64-bit calls' layout), the
// flags word and the narrowing copy.
#include "base/types.h"
#include "vfs/objects/fs_stats.h"

namespace kern {

struct direntry;
struct path_pair;

struct fs_statistics_record32 {
    u32 type;
    u32 block_size;
    u32 blocks;
    u32 free_blocks;
    u32 available_blocks;
    u32 files;
    u32 free_files;
    u32 fs_id[2];
    u32 name_max;
    u32 fragment_size;
    u32 flags;
    u32 spare[4];
};
static_assert(sizeof(fs_statistics_record32) == 64);

// Statistics mount flags.
constexpr u32 statfs_read_only = 0x1;
constexpr u32 statfs_no_setid = 0x2;
constexpr u32 statfs_no_devices = 0x4;
constexpr u32 statfs_no_exec = 0x8;
constexpr u32 statfs_synchronous = 0x10;
constexpr u32 statfs_valid = 0x20;
constexpr u32 statfs_mandatory_locks = 0x40;
constexpr u32 statfs_no_atime = 0x400;
constexpr u32 statfs_no_dir_atime = 0x800;
constexpr u32 statfs_relative_atime = 0x1000;

// The superblock's statistics (-38 without an operation), fragment size defaulted.
int fs_statistics_raw(direntry* entry, fs_stats_record* record);
// The same with the mount flags of the path.
int fs_statistics_get(const path_pair* path, fs_stats_record* record);
// The flags word from a mount's flags and its superblock's.
u32 statfs_flags_of(u32 mount_flags, u32 sb_flags);
// 0, or -75 when the statistics do not fit the 32-bit record.
int fs_statistics_narrow(const fs_stats_record* in, fs_statistics_record32* out);

}  // namespace kern
