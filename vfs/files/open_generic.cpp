// The generic open of a file object (writer accounting, operations, the file system's open
// routine), the open intent a lookup carries, the kernel-side opens, and the small routines
// file systems call from their open routines.
#include "base/assertion.h"
#include "base/vfs_security_hooks.h"
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/readahead.h"
#include "services/module.h"
#include "vfs/files/file_lock.h"
#include "vfs/files/file_open.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/superblock.h"

namespace kern {

int inode_writer_get(inode_record* inode) {
    s32 v = __atomic_load_n(&inode->writers, __ATOMIC_RELAXED);
    do {
        if (v < 0)
            return -etxtbsy;
    } while (!__atomic_compare_exchange_n(&inode->writers, &v, v + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    return 0;
}

void inode_writer_put(inode_record* inode) { __atomic_fetch_sub(&inode->writers, 1, __ATOMIC_ACQ_REL); }

open_file* file_open_path(direntry* entry, mount_public* mount, open_file* f, file_open_routine open,
                          const credentials* creds) {
    inode_record* inode = entry->inode;
    u32 flags = f->status_flags;
    u32 mode = ((flags + 1) & 3) | file_mode_seekable | file_mode_pread | file_mode_pwrite | (flags & open_no_notify);
    if (flags & open_path)
        mode = file_mode_path_only;
    bool mount_write = (mode & file_mode_write) && !mode_is_special(inode->mode);
    int r = 0;
    if (mode & file_mode_write) {
        r = inode_writer_get(inode);
        if (!r && mount_write && (r = mount_write_begin(mount)))
            inode_writer_put(inode);
        if (r) {
            file_put_unopened(f);
            direntry_put(entry);
            mount_release(mount);
            return err_ptr<open_file>(r);
        }
    }
    f->mode = mode;
    f->mapping = inode->mapping;
    f->path = {mount, entry};
    f->inode = inode;
    f->no_exec_mount = mount->flags & mnt_no_exec;
    f->position = 0;
    file_sb_list_add(f, inode->sb);
    if (flags & open_path) {
        f->ops = &file_ops_empty;
        return f;
    }
    // A module going away leaves the file without operations.
    const file_ops* ops = inode->default_file_ops;
    if (ops && !module_ref_try_get(ops->owner))
        ops = nullptr;
    f->ops = ops;
    r = sechook_file_open(f, creds);
    if (!r && __atomic_load_n(&inode->file_locks, __ATOMIC_ACQUIRE))
        r = lease_break(inode, flags);
    if (!r) {
        if (!open && ops)
            open = ops->open;
        if (open)
            r = open(inode, f);
    }
    if (r) {
        if (ops)
            module_ref_put(ops->owner);
        if (mode & file_mode_write) {
            inode_writer_put(inode);
            if (mount_write)
                mount_write_end(mount);
        }
        file_sb_list_remove(f);
        f->path = {};
        f->ops = nullptr;
        file_put_unopened(f);
        direntry_put(entry);
        mount_release(mount);
        return err_ptr<open_file>(r);
    }
    f->status_flags &= ~(open_create | open_exclusive | open_no_ctty | open_truncate);
    readahead_state_init(&f->readahead, f->mapping);
    if (f->status_flags & open_direct) {
        const file_mapping_operation_table* mops = f->mapping ? f->mapping->ops : nullptr;
        if (!mops || (!mops->direct_io && !mops->direct_access)) {
            file_put(f);
            return err_ptr<open_file>(-einval);
        }
    }
    return f;
}

open_file* file_open_dentry(direntry* entry, mount_public* mount, u32 flags, const credentials* creds) {
    KERN_ASSERT(mount);
    open_file* f = file_object_alloc();
    if (!f) {
        direntry_put(entry);
        mount_release(mount);
        return err_ptr<open_file>(-enfile);
    }
    f->status_flags = flags;
    return file_open_path(entry, mount, f, nullptr, creds);
}

open_file* open_intent_to_file(lookup_state* s) {
    open_file* f = s->intent.file;
    s->intent.file = nullptr;
    if (!is_err(f) && !f->path.entry) {
        path_hold(&s->path);
        f = file_open_path(s->path.entry, s->path.mount, f, nullptr, current_creds());
    }
    return f;
}

open_file* open_intent_instantiate(lookup_state* s, direntry* entry, file_open_routine open) {
    if (is_err(s->intent.file))
        return s->intent.file;
    if (is_err(entry)) {
        open_intent_release(s);
        s->intent.file = reinterpret_cast<open_file*>(entry);
        return s->intent.file;
    }
    mount_hold(s->path.mount);
    direntry_hold(entry);
    s->intent.file = file_open_path(entry, s->path.mount, s->intent.file, open, current_creds());
    return s->intent.file;
}

void open_intent_release(lookup_state* s) {
    open_file* f = s->intent.file;
    s->intent.file = nullptr;
    if (!f || is_err(f))
        return;
    if (f->path.entry)
        file_put(f);
    else
        file_put_unopened(f);
}

int open_nonseekable(inode_record*, open_file* f) {
    f->mode &= ~(file_mode_seekable | file_mode_pread | file_mode_pwrite);
    return 0;
}

int open_size_limit_check(inode_record* inode, open_file* f) {
    if (!(f->status_flags & open_large_file) && inode_size_read(inode) > 0x7fffffff)
        return -eoverflow;
    return 0;
}

}  // namespace kern
