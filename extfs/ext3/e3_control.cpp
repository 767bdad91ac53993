// The control requests of ext3 files and directories: inode flags (the journal-data flag
// switches the file's data mode), the generation, the reservation-window size, growing the
// volume, and trimming its free space.
#include "base/journal/journal1.h"
#include "extfs/shared/ext_control.h"
#include "extfs/ext3/e3_inode.h"
#include "extfs/ext3/e3_resize.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/mount.h"

namespace kern {

namespace {

// Dispatches one control command on an open file or directory: values that are only read are
// answered in place, and changes go to a helper. Flags and the generation pass through
// inode_update, which makes the change inside a journal handle, while the window size lives only
// in the in-memory allocation cursor under truncate_mutex. window_set and grow hold write access
// to the mount around their work. Commands not handled here return -enotty.
constexpr u32 cmd_get_window = 0x80046605, cmd_set_window = 0x40046606;
constexpr u32 cmd_group_add = 0x40186608;

// After a resize the journal is flushed, so the new geometry is home before anyone relies on it.
int journal_flush_locked(e3_fs_info* fs) {
    if (!fs->journal)
        return 0;
    // Handles are held off while the flush runs, so no new update can slip in behind it; the lock
    // is dropped whether or not the flush worked.
    journal1_updates_lock(fs->journal);
    int err = journal1_flush(fs->journal);
    journal1_updates_unlock(fs->journal);
    return err;
}

// A one-credit inode update: `change` edits the in-memory inode before it is copied home.
template <typename F>
int inode_update(inode_record* inode, bool sync, F change) {
    journal1_handle* h = e3_handle_start(inode->sb, 1);
    if (is_err(h))
        return int(ptr_err(h));
    // The flag must be on the handle before it stops, since the stop is what waits for the commit.
    if (sync)
        h->flags |= j1_handle_sync;
    e3_inode_location loc{};
    // `change` runs only once this has succeeded, so a failure here leaves the in-memory inode
    // untouched.
    int err = e3_inode_write_prepare(h, inode, &loc);
    if (!err) {
        change();
        inode->change_time = inode_time_now(inode);
        err = e3_inode_to_disk(h, inode, &loc);
        buffer_release(loc.buffer);
    }
    // Once started, the handle is stopped on success and failure alike; an earlier error takes
    // precedence over the stop's own.
    int e = e3_handle_stop("e3_control_request", h);
    return err ? err : e;
}

long flags_set(open_file* file, inode_record* inode, uptr argument) {
    e3_inode_mem* ei = e3_i(inode);
    return ext_flags_set(file, inode, argument, [&](u32 flags) {
        // Folds in the flags held by the VFS inode first, so that `old` is current.
        e2_inode_flags_from_vfs(&ei->e2);
        u32 old = ei->e2.flags;
        u32 jflag = flags & ext_iflag_journal_data;
        int err = ext_flags_change_allowed(old, flags);
        if (!err) {
            err = inode_update(inode, inode_sync_required(inode), [&] {
                // Bits outside the modifiable mask keep their old value whatever the caller
                // passed. With a mask of 0x0f, old 0x31 and flags 0xc2 give 0x02 | 0x30 = 0x32.
                ei->e2.flags = (flags & e2_iflags_user_modifiable) | (old & ~e2_iflags_user_modifiable);
                e2_inode_flags_to_vfs(&ei->e2);
            });
        }
        // The data mode changes with the journal flushed and updates held off.
        if (!err && ((jflag ^ old) & ext_iflag_journal_data))
            err = e3_journal_data_flag_switch(inode, jflag != 0);
        return err;
    });
}

long version_set(open_file* file, inode_record* inode, uptr argument) {
    return ext_version_set(file, inode, argument, [&](u32 generation) {
        return inode_update(inode, false, [&] { inode->generation = generation; });
    });
}

long window_set(open_file* file, inode_record* inode, uptr argument) {
    e3_fs_info* fs = e3_sb(inode->sb);
    e3_inode_mem* ei = e3_i(inode);
    if (!(fs->options & e3_opt_reservation) || !mode_is_regular(inode->mode))
        return -enotty;
    // From here on errors are collected in err, not returned, so that mount_write_end is reached
    // on each path.
    if (int err = mount_write_begin(file->path.mount))
        return err;
    int err = 0;
    u32 size = 0;
    if (!inode_owner_or_privileged(inode))
        err = -eacces;
    else
        err = ext_user_u32_read(argument, &size);
    if (!err) {
        // Only the low 16 bits count, as when the size is read back: 0x10005 is taken as 5.
        size &= 0xffff;
        if (size > e2_max_window)
            size = e2_max_window;
        // e3_file_release discards the reservation under this same mutex.
        mutex_acquire(&ei->e2.truncate_mutex);
        // The cursor is made on demand and may still be null afterwards, hence the second test and
        // -enomem.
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
    if (command == ext_cmd_group_extend) {
        u32 count = 0;
        err = ext_user_u32_read(argument, &count);
        if (!err)
            err = e3_resize_group_extend(sb, fs->e2.disk, count);
    } else {
        // Zeroed first, because only e3_new_group_user_size bytes are copied in.
        e3_new_group input{};
        if (copy_from_user_space(&input, reinterpret_cast<const void*>(argument), e3_new_group_user_size))
            err = -efault;
        else
            err = e3_resize_group_add(sb, &input);
    }
    // -efault means the argument could not be read. After other failures the flush still runs, but
    // its error is reported only if the resize itself succeeded.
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
    // The structure is copied whole in both directions, so its size is part of the interface with
    // user space.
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
    case ext_cmd_get_flags:
        e2_inode_flags_from_vfs(&ei->e2);
        return ext_user_u32_write(argument, ei->e2.flags & e2_iflags_visible);
    case ext_cmd_set_flags:
        return flags_set(file, inode, argument);
    case ext_cmd_get_version:
    case ext_cmd_get_version_old:
        return ext_user_u32_write(argument, inode->generation);
    case ext_cmd_set_version:
    case ext_cmd_set_version_old:
        return version_set(file, inode, argument);
    case cmd_get_window:
        // Without a cursor there is no size to report; cmd_set_window creates one instead of
        // refusing.
        if (!(fs->options & e3_opt_reservation) || !mode_is_regular(inode->mode) || !ei->e2.alloc)
            return -enotty;
        return ext_user_u32_write(argument, ei->e2.alloc->window.goal_size & 0xffff);
    case cmd_set_window:
        return window_set(file, inode, argument);
    case ext_cmd_group_extend:
    case cmd_group_add:
        return grow(file, inode, command, argument);
    case ext_cmd_trim:
        return trim(inode, argument);
    default:
        return -enotty;
    }
}

}  // namespace kern
