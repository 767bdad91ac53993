// Creating a regular file in a directory, with the rule every creation applies, and the size
// change that open's truncation and the truncate calls share.
#include "base/vfs_security_hooks.h"
#include "memory/cache/file_io.h"
#include "sched/waits/mutex.h"
#include "vfs/names/attr_change.h"
#include "vfs/objects/direntry.h"
#include "vfs/files/file_open.h"
#include "vfs/objects/fs_event.h"
#include "vfs/objects/inode.h"
#include "vfs/names/path_walk.h"

namespace kern {

// Creates regular files and changes file sizes, with the checks that come first. obj_create
// applies obj_may_create, which refuses an existing entry, a dead directory, or one the caller may
// not write and search, and then asks the security hook before calling the file system.
// truncate_core packs the new size into an attribute request and applies it under the inode mutex.
int obj_may_create(inode_record* dir, direntry* entry) {
    if (entry->inode)
        return -eexist;
    if (dir->flags & inode_flag_dead)
        return -enoent;
    return inode_access_check(dir, may_write | may_exec);
}

int obj_create(inode_record* dir, direntry* entry, u16 mode, lookup_state* state) {
    if (int r = obj_may_create(dir, entry))
        return r;
    if (!dir->ops || !dir->ops->create)
        return -eacces;
    // Keeps the low twelve mode bits and forces the type, so 040755 becomes 0100755.
    mode = u16((mode & 0xfff) | inode_mode_regular);
    if (int r = sechook_inode_create(dir, entry, mode))
        return r;
    int r = dir->ops->create(dir, entry, mode, state);
    if (!r)
        fs_event_dispatch(dir, fs_event_created, entry->inode, fs_event_data_inode, entry->name.name, 0);
    return r;
}

int truncate_core(direntry* entry, s64 length, u32 change_flags, open_file* file) {
    if (length < 0)
        return -einval;
    attr_change_request req{};
    req.size = length;
    req.valid = attr_size | change_flags;
    if (file) {
        req.valid |= 0x2000;
        req.file = file;
    }
    // Bits named by the mask are stripped in the same request as the size change, under one hold
    // of the mutex.
    if (u32 strip = setid_strip_mask(entry))
        req.valid |= strip | attr_force;
    inode_record* inode = entry->inode;
    mutex_acquire(&inode->mutex);
    int r = attr_change_notify(entry, &req);
    mutex_release(&inode->mutex);
    return r;
}

}  // namespace kern
