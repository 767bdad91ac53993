// The path forms of the status calls and the read-link calls.
#include "base/vfs_security_hooks.h"
#include "vfs/objects/direntry.h"
#include "vfs/files/file_status.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/names/path_walk.h"

namespace kern {

// Resolves a user path to a status record and converts that record to one of the user layouts. The
// by-name calls funnel into stat_at, which looks the name up, fills the record through attr_get
// and drops the path again, so the conversion works from the caller's stack with no path held. An
// error on the way returns before the user buffer is written. readlinkat_call does its own lookup,
// since it needs the link itself and must keep the path until the file system's operation has run.
int stat_at(int dir_fd, const char* user_name, kernel_stat_record* record, u32 flags) {
    if (flags & ~(at_no_follow | at_no_automount | at_empty_path)) return -einval;
    u32 lookup = (flags & at_no_follow) ? 0 : lookup_follow;
    if (flags & at_empty_path) lookup |= lookup_empty;
    path_pair path;
    if (int err = user_path_lookup(dir_fd, user_name, lookup, &path)) return err;
    int err = attr_get(mount_of(path.mount), path.entry, record);
    path_drop(&path);
    return err;
}

int stat_follow(const char* user_name, kernel_stat_record* record) { return stat_at(at_cwd, user_name, record, 0); }

// The flag removes lookup_follow from the lookup, so a link in the last place is described itself.
int stat_nofollow(const char* user_name, kernel_stat_record* record) {
    return stat_at(at_cwd, user_name, record, at_no_follow);
}

int stat_old_call(const char* user_name, void* user_buffer) {
    kernel_stat_record r;
    if (int err = stat_follow(user_name, &r)) return err;
    return stat_to_user_old(&r, user_buffer);
}

int lstat_old_call(const char* user_name, void* user_buffer) {
    kernel_stat_record r;
    if (int err = stat_nofollow(user_name, &r)) return err;
    return stat_to_user_old(&r, user_buffer);
}

int stat_call(const char* user_name, void* user_buffer) {
    kernel_stat_record r;
    if (int err = stat_follow(user_name, &r)) return err;
    return stat_to_user_second(&r, user_buffer);
}

int lstat_call(const char* user_name, void* user_buffer) {
    kernel_stat_record r;
    if (int err = stat_nofollow(user_name, &r)) return err;
    return stat_to_user_second(&r, user_buffer);
}

int stat64_call(const char* user_name, void* user_buffer) {
    kernel_stat_record r;
    if (int err = stat_follow(user_name, &r)) return err;
    return stat_to_user_large(&r, user_buffer);
}

int lstat64_call(const char* user_name, void* user_buffer) {
    kernel_stat_record r;
    if (int err = stat_nofollow(user_name, &r)) return err;
    return stat_to_user_large(&r, user_buffer);
}

int fstatat64_call(int dir_fd, const char* user_name, void* user_buffer, u32 flags) {
    kernel_stat_record r;
    if (int err = stat_at(dir_fd, user_name, &r, flags)) return err;
    return stat_to_user_large(&r, user_buffer);
}

// The lookup passes no lookup_follow, so the path ends at the link and not at its target. A size
// of zero or less is refused before any path is taken.
long readlinkat_call(int dir_fd, const char* user_name, char* user_buffer, int size) {
    if (size <= 0) return -einval;
    path_pair path;
    int empty = 0;
    if (int err = user_path_lookup_empty_ok(dir_fd, user_name, lookup_empty, &path, &empty)) return err;
    // This is the answer when the object has no read_link operation: -enoent for an empty name,
    // -einval for a named object that is not a link.
    long r = empty ? -enoent : -einval;
    inode_record* inode = path.entry->inode;
    if (inode && inode->ops && inode->ops->read_link) {
        // The hook's result replaces the default error. Only when it is 0 are the access time
        // touched and the link read; either way the path is dropped below.
        r = sechook_inode_readlink(path.entry);
        if (!r) {
            access_time_touch(&path);
            r = inode->ops->read_link(path.entry, user_buffer, size);
        }
    }
    path_drop(&path);
    return r;
}

long readlink_call(const char* user_name, char* user_buffer, int size) {
    return readlinkat_call(at_cwd, user_name, user_buffer, size);
}

}  // namespace kern
