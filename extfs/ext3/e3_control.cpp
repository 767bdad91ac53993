// The control requests of ext3 files and directories: inode flags (the journal-data flag
// switches the file's data mode), the generation, the reservation-window size, growing the
// volume, and trimming its free space.
#include "base/journal/journal1.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "extfs/ext3/e3_inode.h"
#include "extfs/ext3/e3_resize.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/mount.h"

namespace kern {

namespace {

constexpr u32 cmd_get_flags = 0x80046601, cmd_set_flags = 0x40046602;
constexpr u32 cmd_get_version = 0x80046603, cmd_get_version_old = 0x80047601;
constexpr u32 cmd_set_version = 0x40046604, cmd_set_version_old = 0x40047602;
constexpr u32 cmd_get_window = 0x80046605, cmd_set_window = 0x40046606;
constexpr u32 cmd_group_extend = 0x40046607, cmd_group_add = 0x40186608;
constexpr u32 cmd_trim = 0xC0185879;
constexpr int cap_immutable_flags = 9;
constexpr u32 iflag_no_quota = 0x1000000;
constexpr u32 regular_flags_mask = 0xFFFCFFFF;  // no directory-synchronous, no top-directory
constexpr u32 other_flags_mask = 0xC0;          // no-dump and no-atime alone

int read_u32(uptr arg, u32* v) { return copy_from_user_space(v, reinterpret_cast<const void*>(arg), 4) ? -efault : 0; }
int write_u32(uptr arg, u32 v) { return user_write_4(reinterpret_cast<void*>(arg), v) ? -efault : 0; }

// After a resize the journal is flushed, so the new geometry is home before anyone relies on it.
int journal_flush_locked(e3_fs_info* fs) {
    if (!fs->journal)
        return 0;
    journal1_updates_lock(fs->journal);
    int err = journal1_flush(fs->journal);
    journal1_updates_unlock(fs->journal);
    return err;
}

long flags_set(open_file* file, inode_record* inode, uptr argument) {
    e3_inode_mem* ei = e3_i(inode);
    if (!inode_owner_or_privileged(inode))
        return -eacces;
    u32 flags = 0;
    if (int err = read_u32(argument, &flags))
        return err;
    if (int err = mount_write_begin(file->path.mount))
        return err;
    if (mode_is_regular(inode->mode))
        flags &= regular_flags_mask;
    else if (!mode_is_dir(inode->mode))
        flags &= other_flags_mask;
    int err = 0;
    mutex_acquire(&inode->mutex);
    e2_inode_flags_from_vfs(&ei->e2);
    u32 old = ei->e2.flags;
    u32 jflag = flags & ext_iflag_journal_data;
    if (old & iflag_no_quota)
        err = -eperm;
    else if (((flags ^ old) & (ext_iflag_append | ext_iflag_immutable)) && !capability_check(cap_immutable_flags))
        err = -eperm;
    else if (((jflag ^ old) & ext_iflag_journal_data) && !capability_check(capability_sys_resource))
        err = -eperm;
    if (!err) {
        journal1_handle* h = e3_handle_start(inode->sb, 1);
        if (is_err(h)) {
            err = int(ptr_err(h));
        } else {
            if (inode_sync_required(inode))
                h->flags |= j1_handle_sync;
            e3_inode_location loc{};
            err = e3_inode_write_prepare(h, inode, &loc);
            if (!err) {
                ei->e2.flags = (flags & e2_iflags_user_modifiable) | (old & ~e2_iflags_user_modifiable);
                e2_inode_flags_to_vfs(&ei->e2);
                inode->change_time = inode_time_now(inode);
                err = e3_inode_to_disk(h, inode, &loc);
                buffer_release(loc.buffer);
            }
            int e = e3_handle_stop("e3_control_request", h);
            if (!err)
                err = e;
        }
    }
    // The data mode changes with the journal flushed and updates held off.
    if (!err && ((jflag ^ old) & ext_iflag_journal_data))
        err = e3_journal_data_flag_switch(inode, jflag != 0);
    mutex_release(&inode->mutex);
    mount_write_end(file->path.mount);
    return err;
}

long version_set(open_file* file, inode_record* inode, uptr argument) {
    if (!inode_owner_or_privileged(inode))
        return -eperm;
    if (int err = mount_write_begin(file->path.mount))
        return err;
    u32 generation = 0;
    int err = read_u32(argument, &generation);
    if (!err) {
        mutex_acquire(&inode->mutex);
        journal1_handle* h = e3_handle_start(inode->sb, 1);
        if (is_err(h)) {
            err = int(ptr_err(h));
        } else {
            e3_inode_location loc{};
            err = e3_inode_write_prepare(h, inode, &loc);
            if (!err) {
                inode->change_time = inode_time_now(inode);
                inode->generation = generation;
                err = e3_inode_to_disk(h, inode, &loc);
                buffer_release(loc.buffer);
            }
            int e = e3_handle_stop("e3_control_request", h);
            if (!err)
                err = e;
        }
        mutex_release(&inode->mutex);
    }
    mount_write_end(file->path.mount);
    return err;
}

long window_set(open_file* file, inode_record* inode, uptr argument) {
    e3_fs_info* fs = e3_sb(inode->sb);
    e3_inode_mem* ei = e3_i(inode);
    if (!(fs->options & e3_opt_reservation) || !mode_is_regular(inode->mode))
        return -enotty;
    if (int err = mount_write_begin(file->path.mount))
        return err;
    int err = 0;
    u32 size = 0;
    if (!inode_owner_or_privileged(inode))
        err = -eacces;
    else
        err = read_u32(argument, &size);
    if (!err) {
        size &= 0xffff;
        if (size > e2_max_window)
            size = e2_max_window;
        mutex_acquire(&ei->e2.truncate_mutex);
        if (!ei->e2.alloc)
            e3_alloc_cursor_init(inode);
        if (ei->e2.alloc)
            ei->e2.alloc->window.goal_size = size;
        else
            err = -enomem;
        mutex_release(&ei->e2.truncate_mutex);
    }
    mount_write_end(file->path.mount);
    return err;
}

long grow(open_file* file, inode_record* inode, u32 command, uptr argument) {
    superblock_record* sb = inode->sb;
    e3_fs_info* fs = e3_sb(sb);
    if (!capability_check(capability_sys_resource))
        return -eperm;
    if (int err = mount_write_begin(file->path.mount))
        return err;
    int err = 0;
    if (command == cmd_group_extend) {
        u32 count = 0;
        err = read_u32(argument, &count);
        if (!err)
            err = e3_resize_group_extend(sb, fs->e2.disk, count);
    } else {
        e3_new_group input{};
        if (copy_from_user_space(&input, reinterpret_cast<const void*>(argument), e3_new_group_user_size))
            err = -efault;
        else
            err = e3_resize_group_add(sb, &input);
    }
    if (err != -efault) {
        int e = journal_flush_locked(fs);
        if (!err)
            err = e;
    }
    mount_write_end(file->path.mount);
    return err;
}

long trim(inode_record* inode, uptr argument) {
    if (!capability_check(capability_sys_admin))
        return -eperm;
    e3_trim_range range{};
    static_assert(sizeof range == 24);
    if (copy_from_user_space(&range, reinterpret_cast<const void*>(argument), sizeof range))
        return -efault;
    int err = e3_trim(inode->sb, &range);
    if (err < 0)
        return err;
    if (copy_to_user_space(reinterpret_cast<void*>(argument), &range, sizeof range))
        return -efault;
    return 0;
}

}  // namespace

long e3_control_request(open_file* file, u32 command, uptr argument) {
    inode_record* inode = file->inode;
    e3_inode_mem* ei = e3_i(inode);
    e3_fs_info* fs = e3_sb(inode->sb);
    switch (command) {
    case cmd_get_flags:
        e2_inode_flags_from_vfs(&ei->e2);
        return write_u32(argument, ei->e2.flags & e2_iflags_visible);
    case cmd_set_flags:
        return flags_set(file, inode, argument);
    case cmd_get_version:
    case cmd_get_version_old:
        return write_u32(argument, inode->generation);
    case cmd_set_version:
    case cmd_set_version_old:
        return version_set(file, inode, argument);
    case cmd_get_window:
        if (!(fs->options & e3_opt_reservation) || !mode_is_regular(inode->mode) || !ei->e2.alloc)
            return -enotty;
        return write_u32(argument, ei->e2.alloc->window.goal_size & 0xffff);
    case cmd_set_window:
        return window_set(file, inode, argument);
    case cmd_group_extend:
    case cmd_group_add:
        return grow(file, inode, command, argument);
    case cmd_trim:
        return trim(inode, argument);
    default:
        return -enotty;
    }
}

}  // namespace kern
