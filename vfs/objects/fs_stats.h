#pragma once
// The file-system statistics record a superblock's statistics operation fills (84 bytes, the
// same layout as the user record of the 64-bit calls).
#include "base/types.h"

namespace kern {

struct fs_stats_record {
    u32 type;
    s32 block_size;
    u64 blocks;
    u64 free_blocks;
    u64 available_blocks;
    u64 files;
    u64 free_files;
    u32 id[2];
    u32 name_length;
    s32 fragment_size;
    u32 mount_flags;
    u32 spare[4];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(fs_stats_record) == 84);

}  // namespace kern
