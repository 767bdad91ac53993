// File attribute calls: size, access with the real identity, current and root directory,
// mode and owner, and the terminal hang-up.
#include "vfs/names/attr_calls.h"

#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include "vfs/names/attr_change.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/objects/direntry.h"
#include "vfs/files/file_open.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/ioctl.h"
#include "vfs/objects/mount.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// Implements the calls that test access, move the current or root directory, change mode and
// owner, and pass preallocation on. The path forms resolve the user's name to a path pair and the
// descriptor forms take an open file; both then meet in a shared core, such as file_mode_change or
// owner_change_common. Those two cores hold the inode mutex around attr_change_notify, with write
// access to the mount begun first and ended last. Each path or file reference taken is given back
// before the call returns.
constexpr int capability_sys_chroot = 18;
constexpr int capability_tty_config = 26;
constexpr u32 secure_no_setuid_fixup = 0x4;

// The high word is widened before the shift, since shifting a u32 by 32 is undefined. Low 0 and
// high 1 give 0x100000000; a high word with its top bit set gives a negative value, which
// space_allocate_core refuses.
s64 join64(u32 low, u32 high) { return s64(u64(high) << 32 | low); }

}  // namespace

long space_allocate_call(int fd, int mode, u32 off_lo, u32 off_hi, u32 len_lo, u32 len_hi) {
    open_file* f = file_from_descriptor(u32(fd));
    if (!f)
        return -ebadf;
    int r = space_allocate_core(f, mode, join64(off_lo, off_hi), join64(len_lo, len_hi));
    file_put(f);
    return r;
}

long faccessat_call(int dfd, const char* user_name, int mode) {
    if (mode & ~0x7)
        return -einval;
    credentials* c = creds_prepare();
    if (!c)
        return -enomem;
    // Lookup and permission checks use the file-system ids, so putting the real ids there makes
    // them answer for the real user. The change is made on a prepared copy, leaving the task's own
    // credentials as they were.
    c->fs_uid = c->real_uid;
    c->fs_gid = c->real_gid;
    // Capabilities must follow the real user too: a nonzero real uid loses all effective ones, and
    // uid 0 gets its whole permitted set. The secure bit turns this adjustment off.
    if (!(c->secure_bits & secure_no_setuid_fixup))
        c->cap_effective = c->real_uid ? capability_set{} : c->cap_permitted;
    const credentials* saved = creds_override(c);
    path_pair path;
    int r = user_path_lookup(dfd, user_name, lookup_follow, &path);
    if (r == 0) {
        inode_record* inode = path.entry->inode;
        // A regular file on a no-exec mount can't be run whatever its mode bits say, so the mount
        // flag is tested ahead of the inode.
        if ((mode & may_exec) && mode_is_regular(inode->mode) && (path.mount->flags & mnt_no_exec))
            r = -eacces;
        else
            r = inode_access_check(inode, mode | may_access);
        // Tested last, so a permission error wins over -erofs. Special files are exempt because
        // writing to them doesn't change the file system.
        if (r == 0 && (mode & may_write) && !mode_is_special(inode->mode) && mount_is_read_only(path.mount))
            r = -erofs;
        path_drop(&path);
    }
    // Revert before the put: until then the task is still running on c, and the put may free it.
    creds_revert(saved);
    creds_put(c);
    return r;
}

long access_call(const char* name, int mode) { return faccessat_call(descriptor_cwd, name, mode); }

long chdir_call(const char* user_name) {
    path_pair path;
    if (int r = user_path_lookup(descriptor_cwd, user_name, lookup_follow | lookup_directory, &path))
        return r;
    int r = inode_access_check(path.entry->inode, may_exec | may_chdir);
    // The context is updated while this call still holds its path reference, which is dropped on
    // success and failure alike.
    if (r == 0)
        fs_context_pwd_set(current_task()->fs, &path);
    path_drop(&path);
    return r;
}

long fchdir_call(int fd) {
    int needs_put;
    // The light lookup may borrow the file without taking a reference; needs_put records which,
    // and must reach fd_put_light unchanged.
    open_file* f = file_from_descriptor_light(u32(fd), &needs_put);
    if (!f)
        return -ebadf;
    int r = 0;
    if (!mode_is_dir(f->path.entry->inode->mode))
        r = -enotdir;
    else if ((r = inode_access_check(f->path.entry->inode, may_exec | may_chdir)) == 0)
        fs_context_pwd_set(current_task()->fs, &f->path);
    fd_put_light(f, needs_put);
    return r;
}

long chroot_call(const char* user_name) {
    path_pair path;
    if (int r = user_path_lookup(descriptor_cwd, user_name, lookup_follow | lookup_directory, &path))
        return r;
    int r = inode_access_check(path.entry->inode, may_exec | may_chdir);
    // The capability is asked for only after the directory check passes, so a caller lacking both
    // sees the access error.
    if (r == 0 && !capability_check(capability_sys_chroot))
        r = -eperm;
    if (r == 0)
        fs_context_root_set(current_task()->fs, &path);
    path_drop(&path);
    return r;
}

int file_mode_change(const path_pair* path, u16 mode) {
    if (int r = mount_write_begin(path->mount))
        return r;
    inode_record* inode = path->entry->inode;
    mutex_acquire(&inode->mutex);
    attr_change_request req{};
    req.valid = attr_mode | attr_ctime;
    // Only the low twelve bits come from the caller; the type bits stay the inode's own. A request
    // of 0xf1ed on a regular file (0x8000) becomes 0x81ed. The mode is read under the mutex so
    // that it can't change before it is applied.
    req.mode = u16((mode & 0xfff) | (inode->mode & inode_mode_type_mask));
    int r = attr_change_notify(path->entry, &req);
    mutex_release(&inode->mutex);
    mount_write_end(path->mount);
    return r;
}

long fchmod_call(int fd, u16 mode) {
    open_file* f = file_from_descriptor(u32(fd));
    if (!f)
        return -ebadf;
    int r = file_mode_change(&f->path, mode);
    file_put(f);
    return r;
}

long fchmodat_call(int dfd, const char* user_name, u16 mode) {
    path_pair path;
    if (int r = user_path_lookup(dfd, user_name, lookup_follow, &path))
        return r;
    int r = file_mode_change(&path, mode);
    path_drop(&path);
    return r;
}

long chmod_call(const char* name, u16 mode) { return fchmodat_call(descriptor_cwd, name, mode); }

int owner_change_common(direntry* entry, u32 user, u32 group) {
    inode_record* inode = entry->inode;
    attr_change_request req{};
    req.valid = attr_ctime;
    // An id of all ones means leave that one alone, so its valid bit stays clear. With both left
    // alone the request still carries the change time.
    if (user != u32(-1)) {
        req.valid |= attr_owner;
        req.owner = user;
    }
    if (group != u32(-1)) {
        req.valid |= attr_group;
        req.group = group;
    }
    // A new owner must not inherit set-id bits or file privileges, so non-directories ask for
    // their removal, even when neither id is given.
    if (!mode_is_dir(inode->mode))
        req.valid |= attr_kill_suid | attr_kill_sgid | attr_kill_priv;
    mutex_acquire(&inode->mutex);
    int r = attr_change_notify(entry, &req);
    mutex_release(&inode->mutex);
    return r;
}

namespace {

long chown_by_path(int dfd, const char* user_name, u32 how, u32 user, u32 group) {
    path_pair path;
    if (int r = user_path_lookup(dfd, user_name, how, &path))
        return r;
    int r = mount_write_begin(path.mount);
    if (r == 0) {
        r = owner_change_common(path.entry, user, group);
        mount_write_end(path.mount);
    }
    path_drop(&path);
    return r;
}

}  // namespace

long chown_call(const char* name, u32 user, u32 group) {
    return chown_by_path(descriptor_cwd, name, lookup_follow, user, group);
}
long lchown_call(const char* name, u32 user, u32 group) { return chown_by_path(descriptor_cwd, name, 0, user, group); }

long fchownat_call(int dfd, const char* name, u32 user, u32 group, u32 flags) {
    if (flags & ~(0x100u | 0x1000u))
        return -einval;
    // With 0x100 a final symbolic link is itself changed, as in lchown_call; 0x1000 adds
    // lookup_empty to the lookup.
    u32 how = (flags & 0x100) ? 0 : lookup_follow;
    if (flags & 0x1000)
        how |= lookup_empty;
    return chown_by_path(dfd, name, how, user, group);
}

long fchown_call(int fd, u32 user, u32 group) {
    open_file* f = file_from_descriptor(u32(fd));
    if (!f)
        return -ebadf;
    int r = file_mount_write_begin(f);
    if (r == 0) {
        r = owner_change_common(f->path.entry, user, group);
        file_mount_write_end(f);
    }
    file_put(f);
    return r;
}

long terminal_hangup_call() {
    if (!capability_check(capability_tty_config))
        return -eperm;
    terminal_hangup_self();
    return 0;
}

void terminal_hangup_self() {}

}  // namespace kern
