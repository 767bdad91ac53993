// The control requests of ext4 files. Flag changes follow the shared ext rules (type masks,
// the immutable and journal-data rights) plus two of ext4's own: the extents flag may be
// set, which migrates the file, but never cleared; the blocks-past-the-end flag may be
// cleared, which truncates the file to its size, but never set. Growth and extent moves are
// handed to their engines between the brackets those engines ask for.
#include "ext4/mount/e4_control.h"
#include "ext4/alloc/e4_delalloc.h"

#include "base/block/block_layer.h"
#include "ext4/alloc/e4_alloc.h"
#include "ext4/inode/e4_aops.h"
#include "ext4/admin/e4_defrag.h"
#include "ext4/extents/e4_extent_ops.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "ext4/admin/e4_resize.h"
#include "ext4/mount/e4_vol_report.h"
#include "extfs/shared/ext_control.h"
#include "memory/cache/page_cache.h"
#include "vfs/block/block_device.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

constexpr u32 cmd_group_add = 0x40246608;
constexpr u32 cmd_migrate = 0x6609;
constexpr u32 cmd_alloc_delayed = 0x660C;
constexpr u32 cmd_move_extents = 0xC028660F;
constexpr u32 cmd_resize = 0x40086610;

constexpr u32 flags_visible = 0x004BDFFF;
constexpr u32 flags_changeable = 0x004B80FF;

// The caller's extent-move record, read and written back whole.
struct move_extent_record {
    u32 reserved;
    u32 donor_fd;
    u64 target_start;
    u64 donor_start;
    u64 length;
    u64 moved;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(move_extent_record) == 40);

bool has_clusters(e4_fs_info* fs) { return e4_has_ro_compat(fs, ext_ro_compat_bigalloc); }

int clusters_refuse(e4_fs_info* fs, const char* what) {
    e4v_log(fs, KERN_ERR, "%s not supported with bigalloc", what);
    return -eopnotsupp;
}

// After growth the journal is flushed so that the new geometry is home before it is relied on.
int journal_flush_blocked(e4_fs_info* fs) {
    if (!fs->journal)
        return 0;
    journal2_updates_block(fs->journal);
    int err = journal2_flush(fs->journal);
    journal2_updates_unblock(fs->journal);
    return err;
}

// Places the file's delayed blocks: their write-out is started, not awaited.
int delayed_blocks_allocate(inode_record* inode) { return e4_delalloc_flush(inode); }

// A one-credit inode update: `change` edits the in-memory inode before it is copied home.
template <typename F>
int inode_update(inode_record* inode, bool sync, F change) {
    journal2_handle* h = e4_handle_start(inode->sb, 1);
    if (is_err(h))
        return int(ptr_err(h));
    if (sync)
        e4_env_handle_sync(h);
    e4_inode_location loc{};
    int err = e4_inode_write_prepare(h, inode, &loc);
    if (!err) {
        change();
        inode->change_time = inode_time_now(inode);
        err = e4_inode_to_disk(h, inode, &loc);
        buffer_release(loc.buffer);  // the location's hold; the copy took its own
    }
    int e = E4_HANDLE_STOP(h);
    return err ? err : e;
}

long flags_set(open_file* file, inode_record* inode, uptr argument) {
    e4_inode_mem* ei = e4_i(inode);
    return ext_flags_set(file, inode, argument, [&](u32 flags) {
        e4_inode_flags_from_vfs(ei);
        u32 old = ei->flags;
        u32 jflag = flags & ext_iflag_journal_data;
        bool migrate = false, trim_tail = false;
        int err = ext_flags_change_allowed(old, flags);
        if (!err && (old & ext_iflag_extents) && !(flags & ext_iflag_extents))
            err = -eopnotsupp;
        if (!err && !(old & e4_iflag_eof_blocks) && (flags & e4_iflag_eof_blocks))
            err = -eopnotsupp;
        if (!err) {
            // The extents flag is the migration's to set once the tree is built.
            migrate = (flags & ext_iflag_extents) && !(old & ext_iflag_extents);
            trim_tail = (old & e4_iflag_eof_blocks) && !(flags & e4_iflag_eof_blocks);
            flags = (flags & ~ext_iflag_extents) | (old & ext_iflag_extents);
            if (trim_tail && !mode_is_regular(inode->mode))
                err = -einval;
        }
        if (!err) {
            err = inode_update(inode, inode_sync_required(inode), [&] {
                ei->flags = (flags & flags_changeable) | (old & ~flags_changeable);
                if (trim_tail)
                    ei->flags |= e4_iflag_eof_blocks;  // cleared by the truncation below
                e4_inode_flags_to_vfs(inode);
            });
        }
        if (!err && trim_tail)
            e4_size_truncate(inode);
        if (!err && ((jflag ^ old) & ext_iflag_journal_data))
            err = e4_journal_data_flag_switch(inode, jflag != 0);
        if (!err && migrate)
            err = e4_migrate_to_extents(inode);
        return err;
    });
}

long version_set(open_file* file, inode_record* inode, uptr argument) {
    return ext_version_set(file, inode, argument, [&](u32 generation) {
        return inode_update(inode, false, [&] { inode->generation = generation; });
    });
}

long migrate_or_allocate(open_file* file, inode_record* inode, u32 command) {
    if (!inode_owner_or_privileged(inode))
        return -eacces;
    if (int err = mount_write_begin(file->path.mount))
        return err;
    int err;
    if (command == cmd_migrate) {
        mutex_acquire(&inode->mutex);
        err = e4_migrate_to_extents(inode);
        mutex_release(&inode->mutex);
    } else {
        err = delayed_blocks_allocate(inode);
    }
    mount_write_end(file->path.mount);
    return err;
}

// Runs one growth step inside the resize brackets with the mount held writable.
template <typename F>
int grow(open_file* file, e4_fs_info* fs, F step) {
    int err = mount_write_begin(file->path.mount);
    if (err)
        return err;
    err = step();
    int e = journal_flush_blocked(fs);
    mount_write_end(file->path.mount);
    return err ? err : e;
}

long group_extend(open_file* file, superblock_record* sb, uptr argument) {
    e4_fs_info* fs = e4_sb(sb);
    if (int err = e4_resize_start(sb))
        return err;
    u32 count = 0;
    int err = ext_user_u32_read(argument, &count);
    if (!err && has_clusters(fs))
        err = clusters_refuse(fs, "Online resizing");
    if (!err)
        err = grow(file, fs, [&] { return e4_resize_group_extend(sb, fs->disk, count); });
    e4_resize_finish(sb);
    return err;
}

long group_add(open_file* file, superblock_record* sb, uptr argument) {
    e4_fs_info* fs = e4_sb(sb);
    if (int err = e4_resize_start(sb))
        return err;
    e4_new_group input{};
    int err = e4_new_group_read(argument, &input);
    if (!err && has_clusters(fs))
        err = clusters_refuse(fs, "Online resizing");
    if (!err)
        err = grow(file, fs, [&] { return e4_resize_group_add(sb, &input); });
    e4_resize_finish(sb);
    return err;
}

long resize(open_file* file, superblock_record* sb, uptr argument) {
    e4_fs_info* fs = e4_sb(sb);
    if (has_clusters(fs))
        return clusters_refuse(fs, "Online resizing");
    if (e4_has_incompat(fs, ext_incompat_meta_bg)) {
        e4v_log(fs, KERN_ERR, "Online resizing not supported with meta_bg");
        return -eopnotsupp;
    }
    u64 count = 0;
    if (int err = ext_user_read(argument, &count, 8))
        return err;
    if ((count >> 32) && !e4_has_incompat(fs, ext_incompat_64bit)) {
        e4v_log(fs, KERN_ERR, "Online resizing past 2^32 blocks needs the 64bit feature");
        return -eopnotsupp;
    }
    if (int err = e4_resize_start(sb))
        return err;
    int err = grow(file, fs, [&] { return e4_resize_to_size(sb, count); });
    e4_resize_finish(sb);
    return err;
}

long trim(superblock_record* sb, uptr argument) {
    e4_fs_info* fs = e4_sb(sb);
    if (!capability_check(capability_sys_admin))
        return -eperm;
    block_queue* q = fs->device ? fs->device->queue : nullptr;
    if (!q || !(q->features & blk_queue_discard) || !q->ops || !q->ops->discard)
        return -eopnotsupp;
    if (has_clusters(fs))
        return clusters_refuse(fs, "FITRIM");
    e4_trim_range range{};
    static_assert(sizeof range == 24);
    if (int err = ext_user_read(argument, &range, sizeof range))
        return err;
    // Raised to what the device can discard, but never cut to 32 bits: a minimum above a
    // group must stay one and be refused, not wrap into a small one that trims everything.
    u32 granularity = q->logical_block_size ? q->logical_block_size : 512;
    if (range.minlen < granularity)
        range.minlen = granularity;
    int err = e4_trim(sb, &range);
    if (err < 0)
        return err;
    return ext_user_write(argument, &range, sizeof range);
}

long extents_move(open_file* file, superblock_record* sb, uptr argument) {
    e4_fs_info* fs = e4_sb(sb);
    if ((file->mode & (file_mode_read | file_mode_write)) != (file_mode_read | file_mode_write))
        return -ebadf;
    move_extent_record r{};
    if (int err = ext_user_read(argument, &r, sizeof r))
        return err;
    r.moved = 0;
    open_file* donor = file_from_descriptor(r.donor_fd);
    if (!donor)
        return -ebadf;
    int err = 0;
    if (!(donor->mode & file_mode_write))
        err = -ebadf;
    else if (has_clusters(fs))
        err = clusters_refuse(fs, "Online defrag");
    else if (!(err = mount_write_begin(file->path.mount))) {
        err = e4_defrag_move(file, donor, r.target_start, r.donor_start, r.length, &r.moved);
        mount_write_end(file->path.mount);
        if (int e = ext_user_write(argument, &r, sizeof r))
            err = e;
    }
    file_put(donor);
    return err;
}

}  // namespace

int e4_new_group_read(uptr argument, e4_new_group* out) {
    *out = {};
    return ext_user_read(argument, out, e4_new_group_user_size);
}

int e4_journal_data_flag_switch(inode_record* inode, bool on) {
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    journal2_journal* j = fs->journal;
    if (!j)
        return 0;
    if (j->flags & journal2_flag_aborted)
        return -erofs;
    // No page may be left for the old operations to write once its data is journalled.
    if (on) {
        if (int err = mapping_writeout_wait(&inode->data))
            return err;
    }
    journal2_updates_block(j);
    if (on) {
        ei->flags |= ext_iflag_journal_data;
    } else {
        // No journalled copy of the file's data may be replayed over later direct writes.
        int err = journal2_flush(j);
        if (err) {
            journal2_updates_unblock(j);
            return err;
        }
        ei->flags &= ~ext_iflag_journal_data;
    }
    e4_inode_flags_to_vfs(inode);
    e4_data_ops_choose(inode);
    journal2_updates_unblock(j);
    journal2_handle* h = e4_handle_start(inode->sb, 1);
    if (is_err(h))
        return int(ptr_err(h));
    int err = e4_inode_mark_dirty(h, inode);
    e4_env_handle_sync(h);
    int e = E4_HANDLE_STOP(h);
    if (err)
        e4v_error(fs, "e4_journal_data_flag_switch", __LINE__, "inode update failed (%d)", err);
    return err ? err : e;
}

long e4_control_request(open_file* file, u32 command, uptr argument) {
    inode_record* inode = file->inode;
    e4_inode_mem* ei = e4_i(inode);
    switch (command) {
    case ext_cmd_get_flags:
        e4_inode_flags_from_vfs(ei);
        return ext_user_u32_write(argument, ei->flags & flags_visible);
    case ext_cmd_set_flags:
        return flags_set(file, inode, argument);
    case ext_cmd_get_version:
    case ext_cmd_get_version_old:
        return ext_user_u32_write(argument, inode->generation);
    case ext_cmd_set_version:
    case ext_cmd_set_version_old:
        return version_set(file, inode, argument);
    case cmd_migrate:
    case cmd_alloc_delayed:
        return migrate_or_allocate(file, inode, command);
    case ext_cmd_group_extend:
        return group_extend(file, inode->sb, argument);
    case cmd_group_add:
        return group_add(file, inode->sb, argument);
    case cmd_resize:
        return resize(file, inode->sb, argument);
    case ext_cmd_trim:
        return trim(inode->sb, argument);
    case cmd_move_extents:
        return extents_move(file, inode->sb, argument);
    default:
        return -enotty;
    }
}

}  // namespace kern
