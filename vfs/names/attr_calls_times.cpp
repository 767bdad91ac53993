// Setting a file's access and modification times, and the statistics calls.
#include "base/user_copy.h"
#include "base/vfs_name_hooks.h"
#include "core/identity/capability.h"
#include "vfs/names/attr_calls.h"
#include "vfs/names/attr_change.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_statistics.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/superblock.h"

namespace kern {

// Sets file times and reports file-system statistics. The time calls turn their user layouts into
// a pair of user_timespec, access time first, and pass through file_times_at, which validates them
// and finds the file, to file_times_set, which applies them under the inode mutex with mount write
// access held. A null pair means both times become now. The statistics calls fetch one wide record
// by path, descriptor or device, and copy it out wide or narrowed.
int file_times_set(const path_pair* path, const user_timespec* times) {
    if (int r = mount_write_begin(path->mount))
        return r;
    inode_record* inode = path->entry->inode;
    // An explicit now for both times is the same request as no times at all, so it gets the looser
    // permission rule below. One now paired with a real time does not.
    if (times && times[0].nanoseconds == utime_now && times[1].nanoseconds == utime_now)
        times = nullptr;
    attr_change_request req{};
    req.valid = attr_ctime | attr_atime | attr_mtime;
    int r = 0;
    if (times) {
        // Each time has three outcomes: omit clears its valid bit, now leaves the bit without a
        // value, and anything else adds the value and the matching set bit. For {omit, 5 s} the
        // request keeps the change and modification times and carries only modify_time.
        if (times[0].nanoseconds == utime_omit) {
            req.valid &= ~attr_atime;
        } else if (times[0].nanoseconds != utime_now) {
            req.access_time = {times[0].seconds, times[0].nanoseconds};
            req.valid |= attr_atime_set;
        }
        if (times[1].nanoseconds == utime_omit) {
            req.valid &= ~attr_mtime;
        } else if (times[1].nanoseconds != utime_now) {
            req.modify_time = {times[1].seconds, times[1].nanoseconds};
            req.valid |= attr_mtime_set;
        }
        // Marks the request as naming particular times; no permission test is made here for this
        // branch, unlike the one below.
        req.valid |= attr_times_set;
    } else {
        // Both to now: the owner, an owner-override holder or any writer may.
        if (inode->flags & inode_flag_immutable)
            r = -eacces;
        else if (!inode_owner_or_privileged(inode))
            r = inode_access_check(inode, may_write);
    }
    if (r == 0) {
        mutex_acquire(&inode->mutex);
        r = attr_change_notify(path->entry, &req);
        mutex_release(&inode->mutex);
    }
    mount_write_end(path->mount);
    return r;
}

int file_times_at(int dfd, const char* user_name, const user_timespec* times, u32 flags) {
    if (times)
        for (int i = 0; i < 2; i++) {
            s32 ns = times[i].nanoseconds;
            // The two markers lie above 999999999, so they must be let through before the range
            // test.
            if (ns != utime_now && ns != utime_omit && (ns < 0 || ns >= 1000000000))
                return -einval;
        }
    if (flags & ~0x100u)
        return -einval;
    // A null name with a real descriptor means the open file itself, handled below. With
    // descriptor_cwd there is no file to fall back on, so the lookup deals with the name even when
    // it is null.
    if (user_name || dfd == descriptor_cwd) {
        path_pair path;
        if (int r = user_path_lookup(dfd, user_name, (flags & 0x100) ? 0 : lookup_follow, &path))
            return r;
        int r = file_times_set(&path, times);
        path_drop(&path);
        return r;
    }
    // Not following a link has no meaning for a file already open.
    if (flags & 0x100)
        return -einval;
    open_file* f = file_from_descriptor(u32(dfd));
    if (!f)
        return -ebadf;
    int r = file_times_set(&f->path, times);
    file_put(f);
    return r;
}

long utime_call(const char* name, const s32* user_times) {
    user_timespec t[2];
    if (user_times) {
        s32 words[2];
        if (copy_from_user_space(words, user_times, sizeof words))
            return -efault;
        // These times are whole seconds, so the nanoseconds are zero.
        t[0] = {words[0], 0};
        t[1] = {words[1], 0};
    }
    return file_times_at(descriptor_cwd, name, user_times ? t : nullptr, 0);
}

long utimensat_call(int dfd, const char* name, const s32* user_times, u32 flags) {
    user_timespec t[2];
    if (user_times) {
        if (copy_from_user_space(t, user_times, sizeof t))
            return -efault;
        // Nothing would change, so success is returned before the name, descriptor or flags are
        // looked at; even a missing file gives 0.
        if (t[0].nanoseconds == utime_omit && t[1].nanoseconds == utime_omit)
            return 0;
    }
    return file_times_at(dfd, name, user_times ? t : nullptr, flags);
}

long utimes_at_call(int dfd, const char* name, const s32* user_times) {
    user_timespec t[2];
    if (user_times) {
        s32 words[4];
        if (copy_from_user_space(words, user_times, sizeof words))
            return -efault;
        for (int i = 0; i < 2; i++) {
            // Microseconds are checked before scaling: 999999 becomes 999999000, which fits, while
            // a large input could overflow the multiplication. The check also keeps the now and
            // omit markers out of this call.
            if (words[2 * i + 1] < 0 || words[2 * i + 1] > 999999)
                return -einval;
            t[i] = {words[2 * i], words[2 * i + 1] * 1000};
        }
    }
    return file_times_at(dfd, name, user_times ? t : nullptr, 0);
}

long utimes_call(const char* name, const s32* user_times) { return utimes_at_call(descriptor_cwd, name, user_times); }

namespace {

long copy_statistics(const fs_stats_record* st, void* user_record, bool wide) {
    if (wide)
        return copy_to_user_space(user_record, st, sizeof *st) ? -efault : 0;
    fs_statistics_record32 narrow;
    // Narrowing can fail, and then nothing is written to the user's record.
    if (int r = fs_statistics_narrow(st, &narrow))
        return r;
    return copy_to_user_space(user_record, &narrow, sizeof narrow) ? -efault : 0;
}

long statfs_by_path(const char* name, void* user_record, bool wide) {
    path_pair path;
    if (int r = user_path_lookup(descriptor_cwd, name, lookup_follow | lookup_automount, &path))
        return r;
    fs_stats_record st;
    long r = fs_statistics_get(&path, &st);
    // The record is a local copy by now, so the path is released before the copy to user memory.
    path_drop(&path);
    return r ? r : copy_statistics(&st, user_record, wide);
}

long statfs_by_descriptor(int fd, void* user_record, bool wide) {
    open_file* f = file_from_descriptor(u32(fd));
    if (!f)
        return -ebadf;
    fs_stats_record st;
    long r = fs_statistics_get(&f->path, &st);
    file_put(f);
    return r ? r : copy_statistics(&st, user_record, wide);
}

}  // namespace

long statfs_call(const char* name, void* user_record) { return statfs_by_path(name, user_record, false); }
long statfs_large_call(const char* name, u32 size, void* user_record) {
    // The caller's size must match exactly, as the whole record is copied out.
    if (size != sizeof(fs_stats_record))
        return -einval;
    return statfs_by_path(name, user_record, true);
}
long fstatfs_call(int fd, void* user_record) { return statfs_by_descriptor(fd, user_record, false); }
long fstatfs_large_call(int fd, u32 size, void* user_record) {
    if (size != sizeof(fs_stats_record))
        return -einval;
    return statfs_by_descriptor(fd, user_record, true);
}

long device_statistics_old_call(u32 device, void* user_record) {
    // Repacks the user's device number: bits 8 to 19 move up to bit 20, the low byte stays, and
    // the bits from 20 up land just above it. 0x100801 becomes 0x800101.
    u32 number = (((device >> 8) & 0xfff) << 20) | (device & 0xff) | ((device >> 12) & 0xfff00);
    superblock_record* sb = sb_get_by_device_number(number);
    if (!sb)
        return -einval;
    fs_stats_record st;
    long r = fs_statistics_raw(sb->root, &st);
    // The lookup returns the superblock referenced and with umount_sem held for reading; both are
    // given back before the result is tested, the semaphore first because the put may free the
    // record.
    rw_sem_release_read(&sb->umount_sem);
    sb_put(sb);
    if (r)
        return r;
    u32 out[5] = {u32(st.free_blocks), u32(st.free_files), 0, 0, 0};
    return copy_to_user_space(user_record, out, sizeof out) ? -efault : 0;
}

}  // namespace kern
