// File-system statistics and their two user layouts.
#include "vfs/objects/fs_statistics.h"

#include "base/lib/string.h"
#include "base/vfs_name_hooks.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"

namespace kern {

int fs_statistics_raw(direntry* entry, fs_stats_record* record) {
    superblock_record* sb = entry->sb;
    if (!sb->ops || !sb->ops->statfs)
        return -enosys;
    memset(record, 0, sizeof *record);
    if (int r = sechook_statfs(entry))
        return r;
    int r = sb->ops->statfs(entry, record);
    if (r == 0 && record->fragment_size == 0)
        record->fragment_size = record->block_size;
    return r;
}

u32 statfs_flags_of(u32 mount_flags, u32 sb_flags) {
    constexpr struct {
        u32 mount, statfs;
    } map[] = {
        {mnt_read_only, statfs_read_only},   {mnt_no_setid, statfs_no_setid},
        {mnt_no_dev, statfs_no_devices},     {mnt_no_exec, statfs_no_exec},
        {mnt_no_atime, statfs_no_atime},     {mnt_no_dir_atime, statfs_no_dir_atime},
        {mnt_relative_atime, statfs_relative_atime},
    };
    u32 flags = statfs_valid | (sb_flags & (sb_synchronous | sb_mandatory_locks));
    for (auto& m : map)
        if (mount_flags & m.mount)
            flags |= m.statfs;
    return flags;
}

int fs_statistics_get(const path_pair* path, fs_stats_record* record) {
    int r = fs_statistics_raw(path->entry, record);
    if (r == 0)
        record->mount_flags = statfs_flags_of(path->mount->flags, path->mount->sb->flags);
    return r;
}

int fs_statistics_narrow(const fs_stats_record* in, fs_statistics_record32* out) {
    constexpr u64 all_ones = ~0ull;
    auto fits = [](u64 v) { return v <= 0xffffffffull; };
    if (!fits(in->blocks) || !fits(in->free_blocks) || !fits(in->available_blocks))
        return -eoverflow;
    if (in->block_size < 0 || in->fragment_size < 0)
        return -eoverflow;
    // Inode counts may be "unknown" (all ones), which stays all ones.
    if ((!fits(in->files) && in->files != all_ones) || (!fits(in->free_files) && in->free_files != all_ones))
        return -eoverflow;
    *out = {};
    out->type = in->type;
    out->block_size = u32(in->block_size);
    out->blocks = u32(in->blocks);
    out->free_blocks = u32(in->free_blocks);
    out->available_blocks = u32(in->available_blocks);
    out->files = u32(in->files);
    out->free_files = u32(in->free_files);
    out->fs_id[0] = in->id[0];
    out->fs_id[1] = in->id[1];
    out->name_max = in->name_length;
    out->fragment_size = u32(in->fragment_size);
    out->flags = in->mount_flags;
    return 0;
}

}  // namespace kern
