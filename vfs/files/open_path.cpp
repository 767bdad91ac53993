// Opening by path: the request built from the user's flags, the walk with an open intent (and
// its retries), the last component (created or looked up, a final link handed back to be
// followed), the open-time checks and the truncation of an existing file.
#include "base/assertion.h"
#include "core/process/task_record.h"
#include "vfs/names/attr_change.h"
#include "vfs/files/file_lock.h"
#include "vfs/files/file_open.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// Permission asked by each access mode; mode 3 (no data access, device control only) needs
// both read and write permission, as the devices it is used on expect.
constexpr u32 access_mode_mask[4] = {may_read, may_write, may_read | may_write, may_read | may_write};

open_file* fail(int err) { return err_ptr<open_file>(err); }

bool in_rcu(const lookup_state* s) { return s->flags & lookup_rcu; }

void adopt(lookup_state* s, const path_pair* p) {
    if (!in_rcu(s)) {
        direntry_put(s->path.entry);
        if (s->path.mount != p->mount)
            mount_release(s->path.mount);
    }
    s->path = *p;
    s->inode = p->entry->inode;
}

void drop_found_and_state(const path_pair* p, lookup_state* s) {
    path_drop_unless_walk(p, s);
    path_drop(&s->path);
}

// Steps 3 to 7 of an open: truncation set-up, the open-time checks, the file, the truncation.
open_file* open_checks_and_file(lookup_state* s, const open_request* req, u32 mask, bool write_held) {
    inode_record* inode = s->path.entry->inode;
    u32 oflags = s->intent.file && !is_err(s->intent.file) ? s->intent.file->status_flags : req->open_flags;
    bool truncate = (oflags & open_truncate) && inode && mode_is_regular(inode->mode);
    int r = 0;
    if (truncate && !write_held) {
        r = mount_write_begin(s->path.mount);
        if (r) {
            path_drop(&s->path);
            return fail(r);
        }
        write_held = true;
    }
    if (mask) {
        u16 type = inode ? inode->mode & inode_mode_type_mask : 0;
        if (!inode)
            r = -enoent;
        else if (type == inode_mode_directory && (mask & may_write))
            r = -eisdir;
        else if (type == inode_mode_link)
            r = -eloop;
        else if ((type == inode_mode_char_device || type == inode_mode_block_device) &&
                 (s->path.mount->flags & mnt_no_dev))
            r = -eacces;
        if (!r)
            r = inode_access_check(inode, int(mask));
        if (!r && (inode->flags & inode_flag_append)) {
            if (((oflags & open_access_mode) != 0 && !(oflags & open_append)) || (oflags & open_truncate))
                r = -eperm;
        }
        if (!r && (oflags & open_no_atime) && !inode_owner_or_privileged(inode))
            r = -eperm;
    }
    if (r) {
        if (write_held)
            mount_write_end(s->path.mount);
        path_drop(&s->path);
        return fail(r);
    }
    open_file* f = open_intent_to_file(s);
    if (!is_err(f) && truncate) {
        r = inode_writer_get(inode);
        if (!r) {
            // Set-group-id without group execute marks a file under mandatory locking.
            if ((inode->sb->flags & sb_mandatory_locks) && (inode->mode & 0x408) == 0x400)
                r = mandatory_lock_check(inode);
            if (!r)
                r = truncate_core(s->path.entry, 0, attr_mtime | attr_ctime | 0x8000, f);
            inode_writer_put(inode);
        }
        if (r) {
            file_put(f);
            f = fail(r);
        }
    }
    if (write_held)
        mount_write_end(s->path.mount);
    path_drop(&s->path);
    return f;
}

// The last component with create: looked up under the parent's mutex, created when negative.
open_file* open_create_last(lookup_state* s, path_pair* out, const open_request* req) {
    if (int r = walk_complete(s))
        return fail(r);
    if (s->last.name[s->last.length]) {
        path_drop(&s->path);
        return fail(-eisdir);
    }
    direntry* parent = s->path.entry;
    inode_record* dir = parent->inode;
    mutex_acquire(&dir->mutex);
    direntry* e = lookup_last_in_walk(s);
    if (is_err(e)) {
        mutex_release(&dir->mutex);
        path_drop(&s->path);
        return reinterpret_cast<open_file*>(e);
    }
    path_pair p = {s->path.mount, e};
    if (!e->inode) {
        u16 mode = req->create_mode;
        if (!(dir->sb->flags & sb_posix_acl))
            mode &= u16(~current_umask_get());
        int r = mount_write_begin(s->path.mount);
        bool write_held = !r;
        if (!r)
            r = obj_create(dir, e, mode, s);
        if (r) {
            mutex_release(&dir->mutex);
            if (write_held)
                mount_write_end(s->path.mount);
            drop_found_and_state(&p, s);
            return fail(r);
        }
        // A file the open created is not checked against its own new permission bits.
        if (s->intent.file && !is_err(s->intent.file))
            s->intent.file->status_flags &= ~open_truncate;
        mutex_release(&dir->mutex);
        direntry_put(parent);
        s->path.entry = e;
        s->inode = e->inode;
        return open_checks_and_file(s, req, may_open, true);
    }
    mutex_release(&dir->mutex);
    if (req->open_flags & open_exclusive) {
        drop_found_and_state(&p, s);
        return fail(-eexist);
    }
    int r = walk_cross_managed(&p, s->flags);
    if (r < 0) {
        drop_found_and_state(&p, s);
        return fail(r);
    }
    if (r)
        s->flags |= lookup_jumped;
    if (!p.entry->inode) {
        drop_found_and_state(&p, s);
        return fail(-enoent);
    }
    if (inode_is_link_to_follow(p.entry->inode)) {
        *out = p;
        return nullptr;
    }
    adopt(s, &p);
    if ((r = walk_complete(s)))
        return fail(r);
    if (mode_is_dir(s->inode->mode)) {
        path_drop(&s->path);
        return fail(-eisdir);
    }
    return open_checks_and_file(s, req, req->access_mask, false);
}

}  // namespace

void open_request_build(u32 flags, u16 mode, open_request* r, u32* lookup_flags) {
    r->create_mode = (flags & open_create) ? u16((mode & 0xfff) | inode_mode_regular) : 0;
    flags &= ~open_no_notify;
    if (flags & open_sync)
        flags |= open_data_sync;
    if (flags & open_path) {
        flags &= open_directory | open_no_follow | open_path;
        r->access_mask = 0;
        r->lookup_intent = 0;
    } else {
        u32 mask = access_mode_mask[flags & open_access_mode] | may_open;
        if (flags & open_truncate)
            mask |= may_write;
        if (flags & open_append)
            mask |= may_append;
        r->access_mask = mask;
        r->lookup_intent = lookup_open;
        if (flags & open_create)
            r->lookup_intent |= (flags & open_exclusive) ? lookup_create | lookup_exclusive : lookup_create;
    }
    r->open_flags = flags;
    *lookup_flags = ((flags & open_directory) ? lookup_directory : 0) | ((flags & open_no_follow) ? 0 : lookup_follow);
}

open_file* open_last_component(lookup_state* s, path_pair* out, const open_request* req, const char*) {
    s->flags &= ~lookup_parent;
    s->flags |= req->lookup_intent;
    bool create = req->open_flags & open_create;
    switch (s->last_type) {
    case last_dotdot:
        if (int r = walk_dots(s, last_dotdot))
            return fail(r);
        [[fallthrough]];
    case last_root:
    case last_dot:
        if (int r = walk_complete(s))
            return fail(r);
        if (create) {
            path_drop(&s->path);
            return fail(-eisdir);
        }
        return open_checks_and_file(s, req, req->access_mask, false);
    case last_bound:
        if (int r = walk_complete(s))
            return fail(r);
        return open_checks_and_file(s, req, req->access_mask, false);
    default:
        break;
    }
    if (create)
        return open_create_last(s, out, req);
    if (s->last.name[s->last.length])
        s->flags |= lookup_follow | lookup_directory;
    bool follow_here = !((req->open_flags & open_path) && !(s->flags & lookup_follow));
    path_pair p;
    inode_record* inode;
    if (int r = walk_lookup_component(s, &s->last, &p, &inode)) {
        walk_terminate(s);
        return fail(r);
    }
    if (!inode) {
        if (!in_rcu(s))
            path_drop_unless_walk(&p, s);
        walk_terminate(s);
        return fail(-enoent);
    }
    if (follow_here && inode_is_link_to_follow(inode)) {
        if (in_rcu(s)) {
            if (walk_leave_lockfree(s, p.entry)) {
                walk_terminate(s);
                return fail(walk_retry_locked);
            }
            if (p.mount != s->path.mount)
                mount_hold(p.mount);
        }
        *out = p;
        return nullptr;
    }
    adopt(s, &p);
    if (int r = walk_complete(s))
        return fail(r);
    if ((s->flags & lookup_directory) && !inode_can_lookup(s->path.entry->inode)) {
        path_drop(&s->path);
        return fail(-enotdir);
    }
    return open_checks_and_file(s, req, req->access_mask, false);
}

open_file* walk_open(int descriptor, const char* name, lookup_state* s, const open_request* req, u32 lookup_flags) {
    open_file* f = file_object_alloc();
    if (!f)
        return fail(-enfile);
    f->status_flags = req->open_flags;
    u32 converted = req->open_flags;
    if ((converted & open_access_mode) == 3)
        converted = (converted & ~open_access_mode) | 2;
    s->intent = {converted, req->create_mode, f};
    open_file* base = nullptr;
    open_file* result;
    int r = walk_init(descriptor, name, lookup_flags | lookup_parent, s, &base);
    if (!r) {
        current_task()->link_total = 0;
        r = walk_path_components(name, s);
    }
    if (r) {
        result = fail(r);
    } else {
        path_pair link;
        result = open_last_component(s, &link, req, name);
        while (!result) {
            if (!(s->flags & lookup_follow)) {
                drop_found_and_state(&link, s);
                result = fail(-eloop);
                break;
            }
            KERN_ASSERT(!in_rcu(s));
            s->flags |= lookup_parent;
            s->flags &= ~(lookup_open | lookup_create | lookup_exclusive);
            void* cookie;
            if ((r = walk_link_round(s, &link, &cookie))) {
                result = fail(r);
                break;
            }
            path_pair next;
            result = open_last_component(s, &next, req, name);
            walk_put_link(s, &link, cookie);
            link = next;
        }
    }
    if (s->root.mount && !(s->flags & lookup_root_given)) {
        path_drop(&s->root);
        s->root = {};
    }
    if (base)
        file_put(base);
    open_intent_release(s);
    return result;
}

open_file* open_by_path_core(int descriptor, const char* name, const open_request* req, u32 lookup_flags) {
    lookup_state s{};
    open_file* f = walk_open(descriptor, name, &s, req, lookup_flags | lookup_rcu);
    if (ptr_err(f) == walk_retry_locked)
        f = walk_open(descriptor, name, &s, req, lookup_flags);
    if (ptr_err(f) == -estale)
        f = walk_open(descriptor, name, &s, req, lookup_flags | lookup_revalidate);
    return f;
}

open_file* open_by_root_core(direntry* root_entry, mount_public* root_mount, const char* name,
                             const open_request* req, u32 lookup_flags) {
    inode_record* ri = root_entry->inode;
    if (ri && ri->ops && ri->ops->follow_link && (req->lookup_intent & lookup_open))
        return fail(-eloop);
    lookup_state s{};
    s.root = {root_mount, root_entry};
    u32 flags = lookup_flags | lookup_root_given;
    open_file* f = walk_open(-1, name, &s, req, flags | lookup_rcu);
    if (ptr_err(f) == walk_retry_locked)
        f = walk_open(-1, name, &s, req, flags);
    if (ptr_err(f) == -estale)
        f = walk_open(-1, name, &s, req, flags | lookup_revalidate);
    return f;
}

open_file* open_from_root(direntry* root_entry, mount_public* root_mount, const char* name, u32 flags) {
    if (flags & open_create)
        return fail(-einval);
    open_request req;
    u32 lookup_flags;
    open_request_build(flags, 0, &req, &lookup_flags);
    if (!*name && (flags & open_directory) && !inode_can_lookup(root_entry->inode))
        return fail(-enotdir);
    return open_by_root_core(root_entry, root_mount, name, &req, lookup_flags);
}

open_file* open_by_kernel_path(const char* name, u32 flags, u16 mode) {
    open_request req;
    u32 lookup_flags;
    open_request_build(flags, mode, &req, &lookup_flags);
    return open_by_path_core(descriptor_cwd, name, &req, lookup_flags);
}

}  // namespace kern
