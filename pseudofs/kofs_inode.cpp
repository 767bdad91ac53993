// The kernel-object file system's inodes, names and mount: lookups and listings walk the
// entry trees under the global mutex; an inode keeps its entry until eviction; every mount
// with the same namespace tags shares one superblock.
#include "base/assertion.h"
#include "base/init_calls.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "memory/cache/truncate.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "pseudofs/kofs.h"
#include "vfs/files/file_status.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/names/attr_change.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/superblock.h"

namespace kern {

// These declarations have to be kept in step with the definitions by hand. A changed parameter
// list would declare a different overload, and the tables below would fail to link.
int kofs_attr_open(inode_record* inode, open_file* file);
long kofs_attr_read(open_file* file, char* user_buffer, u32 count, s64* position);
long kofs_attr_write(open_file* file, const char* user_buffer, u32 count, s64* position);
u32 kofs_attr_poll(open_file* file, poll_table_record* table);
int kofs_attr_release(inode_record* inode, open_file* file);
int kofs_bin_open(inode_record* inode, open_file* file);
long kofs_bin_read(open_file* file, char* user_buffer, u32 count, s64* position);
long kofs_bin_write(open_file* file, const char* user_buffer, u32 count, s64* position);
int kofs_bin_mmap(open_file* file, region_record* region);
int kofs_bin_release(inode_record* inode, open_file* file);

namespace {

// Declared ahead because kofs_inode_get needs the tables' addresses, while the tables name
// functions defined after it.
extern const inode_ops dir_inode_ops;
extern const inode_ops file_inode_ops;
extern const inode_ops link_inode_ops;
extern const file_ops dir_file_ops;
extern const file_ops attr_file_ops;
extern const file_ops bin_file_ops;
extern const direntry_ops entry_ops;
extern const superblock_ops super_ops;

kofs_dirent* inode_entry(const inode_record* inode) { return static_cast<kofs_dirent*>(inode->private_data); }

// The tag this mount may see in dir: null for an untagged directory, otherwise the one
// kofs_fs_mount stored for that kind. The mask keeps the index within the two slots.
const void* mount_tag(const superblock_record* sb, const kofs_dirent* dir) {
    int t = kofs_ns_type(dir);
    if (!t) return nullptr;
    return static_cast<const kofs_mount_info*>(sb->private_data)->ns[t & 1];
}

// Creates the saved attributes on the first change, so entries nobody has altered do without them.
// Owner and group start at 0 from the zeroed memory, the mode comes from the entry. Call it with
// kofs_mutex held, or two callers could both allocate.
kofs_saved_attrs* saved_attrs_get(kofs_dirent* e) {
    if (e->saved_attrs) return e->saved_attrs;
    auto* s = static_cast<kofs_saved_attrs*>(sized_alloc(sizeof(kofs_saved_attrs), alloc_kernel | alloc_zero));
    if (!s) return nullptr;
    s->mode = e->mode;
    s->access_time = s->modify_time = s->change_time = wall_time_coarse();
    e->saved_attrs = s;
    return s;
}

// The inode as the entry says (global mutex held).
void inode_refresh(kofs_dirent* e, inode_record* inode) {
    inode->mode = e->mode;
    // Without saved attributes, owner, group and times of the inode stay as they are.
    if (kofs_saved_attrs* s = e->saved_attrs) {
        inode->owner = s->owner;
        inode->group = s->group;
        inode->access_time = s->access_time;
        inode->modify_time = s->modify_time;
        inode->change_time = s->change_time;
    }
    // A directory counts its name in the parent, its own "." and the ".." of each subdirectory: 3
    // subdirectories give 5 links.
    if (kofs_type(e) == kofs_type_dir) inode_link_set(inode, e->dir.subdirs + 2);
}

}  // namespace

// Returns the inode for the entry, found by the entry's number, or null. One that already exists
// comes back as it is, without a refresh; a new one is filled in while still locked, so others
// cannot see it half set. Both callers hold kofs_mutex, which inode_refresh needs.
inode_record* kofs_inode_get(superblock_record* sb, kofs_dirent* e) {
    inode_record* inode = inode_get_locked(sb, e->ino);
    if (!inode || !(inode->state & inode_state_new)) return inode;
    // This reference belongs to the inode and is given back in kofs_inode_evict.
    inode->private_data = kofs_entry_get_local(e);
    inode->ops = &file_inode_ops;
    inode->access_time = inode->modify_time = inode->change_time = wall_time_coarse();
    inode_refresh(e, inode);
    switch (kofs_type(e)) {
    case kofs_type_dir:
        inode->ops = &dir_inode_ops;
        inode->default_file_ops = &dir_file_ops;
        break;
    case kofs_type_attr:
        // A nominal size, because the real length is not known until show has run.
        inode->size = 4096;
        inode->default_file_ops = &attr_file_ops;
        break;
    case kofs_type_bin:
        // bin_clip later limits transfers by this size, with 0 meaning no limit.
        inode->size = e->bin.bin->size;
        inode->default_file_ops = &bin_file_ops;
        break;
    case kofs_type_link:
        inode->ops = &link_inode_ops;
        break;
    default:
        KERN_ASSERT(false);
    }
    inode_new_unlock(inode);
    return inode;
}

namespace {

void kofs_inode_evict(inode_record* inode) {
    mapping_truncate_from(&inode->data, 0);
    inode_clear_for_evict(inode);
    // The entry is put last, after the cached pages are gone and the inode has been cleared, since
    // it may be the final reference.
    kofs_entry_put_local(inode_entry(inode));
    inode->private_data = nullptr;
}

direntry* kofs_name_lookup(inode_record* dir, direntry* d, void*) {
    mutex_acquire(&kofs_mutex);
    kofs_dirent* parent = inode_entry(dir);
    direntry* result = nullptr;
    // Names with a NUL or longer than a component never match.
    char name[256];
    // The local copy needs room for a closing zero, so 255 bytes is the longest name accepted.
    if (d->name.length >= sizeof(name)) {
        mutex_release(&kofs_mutex);
        return err_ptr<direntry>(-enoent);
    }
    memcpy(name, d->name.name, d->name.length);
    name[d->name.length] = 0;
    // Searching with the mount's tag hides entries of other namespaces: they are reported as
    // missing.
    kofs_dirent* e = kofs_find(parent, mount_tag(dir->sb, parent), name);
    if (!e) {
        result = err_ptr<direntry>(-enoent);
    } else if (inode_record* inode = kofs_inode_get(dir->sb, e)) {
        // A directory known under its old name (renamed or moved since) takes the new one.
        direntry* alias = mode_is_dir(inode->mode) ? direntry_find_alias(inode) : nullptr;
        if (alias) {
            // The existing name is moved into the place of d and returned instead of it. The alias
            // already has its own hold on the inode, so the one from kofs_inode_get is surplus and
            // is put.
            direntry_move(alias, d);
            inode_put(inode);
            result = alias;
        } else {
            direntry_ops_set(d, &entry_ops);
            // Held for the name, separately from the inode's reference, and released in
            // kofs_entry_iput. The operations and this pointer are set before the name is hashed,
            // so kofs_revalidate never meets a half-prepared one.
            d->private_data = kofs_entry_get_local(e);
            direntry_instantiate(d, inode);
            direntry_rehash(d);
        }
    } else {
        result = err_ptr<direntry>(-enomem);
    }
    mutex_release(&kofs_mutex);
    return result;
}

// The first entry at or after the position with the tag, or the cached one.
kofs_dirent* dir_pos(const void* ns, kofs_dirent* parent, s64 pos, kofs_dirent* cached) {
    if (cached && !(cached->flags & kofs_flag_removed) && cached->parent == parent && s64(cached->hash) == pos)
        return cached;
    // Positions 0 and 1 stand for "." and "..", and 0x7FFFFFFF marks a finished listing, so none
    // of these can match an entry.
    if (pos > 0x7FFFFFFE || pos < 2) return nullptr;
    kofs_dirent* found = nullptr;
    for (rbtree_node* n = parent->dir.children.node; n;) {
        kofs_dirent* e = rbtree_entry(n, kofs_dirent, node);
        // Finds the leftmost entry whose hash is not below the position, relying on the tree being
        // ordered by hash. With hashes 10, 20 and 30 and position 15, the result is 20. An entry
        // removed since the last call thus does not stop a listing from resuming.
        if (s64(e->hash) >= pos) {
            found = e;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    while (found && found->ns != ns) {
        rbtree_node* next = rbtree_next(&found->node);
        found = next ? rbtree_entry(next, kofs_dirent, node) : nullptr;
    }
    return found;
}

kofs_dirent* next_with_tag(const void* ns, kofs_dirent* e) {
    do {
        rbtree_node* next = rbtree_next(&e->node);
        e = next ? rbtree_entry(next, kofs_dirent, node) : nullptr;
    } while (e && e->ns != ns);
    return e;
}

int kofs_dir_list(open_file* file, void* buffer, dir_fill_fn fill) {
    direntry* d = file->path.entry;
    kofs_dirent* parent = inode_entry(d->inode);
    const void* ns = mount_tag(d->sb, parent);
    if (file->position == 0) {
        // A nonzero answer means the caller's buffer is full. The position has not moved yet, so
        // the next call offers the same name again.
        if (fill(buffer, ".", 1, 0, parent->ino, 4)) return 0;
        file->position = 1;
    }
    if (file->position == 1) {
        // The root has no parent and names itself as "..".
        u32 up = parent->parent ? parent->parent->ino : parent->ino;
        if (fill(buffer, "..", 2, 1, up, 4)) return 0;
        file->position = 2;
    }
    mutex_acquire(&kofs_mutex);
    auto* cached = static_cast<kofs_dirent*>(file->private_data);
    for (kofs_dirent* e = dir_pos(ns, parent, file->position, cached); e; e = next_with_tag(ns, e)) {
        // Set before the fill, so that a refused entry is the first one offered when the listing
        // resumes.
        file->position = e->hash;
        // The new reference is taken before the old one is put. When a listing resumes, e and
        // cached can be the same entry, and the other order could free it in between.
        kofs_entry_get_local(e);
        file->private_data = e;
        // The cached reference keeps the entry while the fill runs unlocked.
        const char* name = e->name;
        u32 ino = e->ino;
        u32 type = e->mode >> 12;
        mutex_release(&kofs_mutex);
        kofs_entry_put_local(cached);
        cached = e;
        if (fill(buffer, name, int(strlen(name)), file->position, ino, type)) return 0;
        mutex_acquire(&kofs_mutex);
    }
    mutex_release(&kofs_mutex);
    if (file->position > 1) {
        // Marks the end: dir_pos refuses this position, so further calls yield nothing until the
        // file is repositioned.
        file->position = 0x7FFFFFFF;
        file->private_data = nullptr;
        kofs_entry_put_local(cached);
    }
    return 0;
}

s64 kofs_dir_seek(open_file* file, s64 offset, int whence) {
    inode_record* inode = file->path.entry->inode;
    mutex_acquire(&inode->mutex);
    s64 r = seek_generic(file, offset, whence);
    mutex_release(&inode->mutex);
    return r;
}

int kofs_entry_name_release(inode_record*, open_file* file) {
    // Drops the entry that a listing stopped halfway still holds as its place.
    kofs_entry_put_local(static_cast<kofs_dirent*>(file->private_data));
    file->private_data = nullptr;
    return 0;
}

int kofs_revalidate(direntry* d, void* state) {
    auto* st = static_cast<lookup_state*>(state);
    // This lookup mode must not sleep, and kofs_mutex may. The error makes the caller retry in the
    // ordinary mode.
    if (st && (st->flags & lookup_rcu)) return -echild;
    auto* e = static_cast<kofs_dirent*>(d->private_data);
    if (!e) return 1;  // the root
    mutex_acquire(&kofs_mutex);
    bool valid = !(e->flags & kofs_flag_removed);
    if (valid) {
        direntry* up = d->parent;
        auto* pe = static_cast<kofs_dirent*>(up->private_data);
        // The root's name has no entry attached, because fill_super does not set one, so null
        // stands for kofs_root.
        if (!pe) pe = &kofs_root;
        valid = pe == e->parent && d->name.length == strlen(e->name) && !memcmp(d->name.name, e->name, d->name.length);
    }
    mutex_release(&kofs_mutex);
    if (valid) return 1;
    if (d->inode && mode_is_dir(d->inode->mode)) {
        // A stale directory with something mounted below it is kept as valid, since dropping the
        // name would cut off those mounts.
        if (direntry_tree_has_mounts(d)) return 1;
        direntry_subtree_shrink(d);
    }
    direntry_unhash(d);
    return 0;
}

int kofs_entry_delete_cb(const direntry* d) {
    // Makes the name of a removed entry go away with its last user instead of staying cached.
    auto* e = static_cast<const kofs_dirent*>(d->private_data);
    return e && (e->flags & kofs_flag_removed) ? 1 : 0;
}

void kofs_entry_iput(direntry* d, inode_record* inode) {
    kofs_entry_put_local(static_cast<kofs_dirent*>(d->private_data));
    d->private_data = nullptr;
    inode_put(inode);
}

int kofs_access_check(inode_record* inode, int mask) {
    if (mask & 0x80) return -echild;
    mutex_acquire(&kofs_mutex);
    // Refreshed before the check, so a mode changed through kofs_attr_chmod takes effect even on
    // an inode that existed before.
    inode_refresh(inode_entry(inode), inode);
    mutex_release(&kofs_mutex);
    return inode_mode_permission(inode, mask);
}

int kofs_attr_fetch(mount_record*, direntry* d, kernel_stat_record* stat) {
    inode_record* inode = d->inode;
    mutex_acquire(&kofs_mutex);
    inode_refresh(inode_entry(inode), inode);
    mutex_release(&kofs_mutex);
    attr_fill(inode, stat);
    return 0;
}

int kofs_attr_change(direntry* d, attr_change_request* r) {
    inode_record* inode = d->inode;
    kofs_dirent* e = inode ? inode_entry(inode) : nullptr;
    if (!e) return -einval;
    mutex_acquire(&kofs_mutex);
    int err = attr_change_allowed(inode, r);
    if (!err) {
        // The change is kept in the entry as well as in the inode, because the inode can be
        // evicted and built again. Nothing has been altered yet if this allocation fails.
        kofs_saved_attrs* s = saved_attrs_get(e);
        if (!s) {
            err = -enomem;
        } else {
            if (r->valid & attr_owner) s->owner = r->owner;
            if (r->valid & attr_group) s->group = r->group;
            if (r->valid & attr_atime) s->access_time = r->access_time;
            if (r->valid & attr_mtime) s->modify_time = r->modify_time;
            if (r->valid & attr_ctime) s->change_time = r->change_time;
            if (r->valid & attr_mode) {
                // The file type survives whatever the request holds: 0100644 asked for 0600
                // becomes 0100600.
                e->mode = u16((e->mode & inode_mode_type_mask) | (r->mode & ~inode_mode_type_mask));
                s->mode = e->mode;
            }
            attr_copy_to_inode(inode, r);
            // Set again after the copy, so that inode and entry agree on the mode.
            inode->mode = e->mode;
        }
    }
    mutex_release(&kofs_mutex);
    return err;
}

void* kofs_link_follow(direntry* d, void* state) {
    auto* st = static_cast<lookup_state*>(state);
    char* page = static_cast<char*>(page_get_zeroed(alloc_kernel));
    if (!page) return err_ptr<void>(-enomem);
    // Held because kofs_link_text walks parent pointers and names, which a rename or move could
    // change.
    mutex_acquire(&kofs_mutex);
    int r = kofs_link_text(inode_entry(d->inode), page);
    mutex_release(&kofs_mutex);
    if (r < 0) {
        pages_free_by_address(page, 0);
        return err_ptr<void>(r);
    }
    // The page is stored for the path walk at its current depth and also returned as the cookie by
    // which kofs_link_put frees it.
    st->saved_names[st->depth] = page;
    return page;
}

void kofs_link_put(direntry*, void*, void* cookie) {
    // An error pointer from kofs_link_follow carries no page; on that path the page was already
    // freed or never allocated.
    if (!is_err_or_null(cookie)) pages_free_by_address(cookie, 0);
}

int kofs_link_read(direntry* d, char* user_buffer, int length) {
    return int(link_readlink_generic(d, user_buffer, length));
}

const inode_ops dir_inode_ops = {.lookup = kofs_name_lookup,
                                 .permission = kofs_access_check,
                                 .setattr = kofs_attr_change,
                                 .getattr = kofs_attr_fetch};
const inode_ops file_inode_ops = {
    .permission = kofs_access_check, .setattr = kofs_attr_change, .getattr = kofs_attr_fetch};
const inode_ops link_inode_ops = {.follow_link = kofs_link_follow,
                                  .permission = kofs_access_check,
                                  .read_link = kofs_link_read,
                                  .put_link = kofs_link_put,
                                  .setattr = kofs_attr_change,
                                  .getattr = kofs_attr_fetch};
const file_ops dir_file_ops = {
    .seek = kofs_dir_seek, .read = dir_read_refuse, .readdir = kofs_dir_list, .release = kofs_entry_name_release};
const file_ops attr_file_ops = {.seek = seek_generic,
                                .read = kofs_attr_read,
                                .write = kofs_attr_write,
                                .poll = kofs_attr_poll,
                                .open = kofs_attr_open,
                                .release = kofs_attr_release};
const file_ops bin_file_ops = {.seek = seek_generic,
                               .read = kofs_bin_read,
                               .write = kofs_bin_write,
                               .mmap = kofs_bin_mmap,
                               .open = kofs_bin_open,
                               .release = kofs_bin_release};
// Set on names by kofs_name_lookup.
const direntry_ops entry_ops = {
    .revalidate = kofs_revalidate, .delete_test = kofs_entry_delete_cb, .inode_put = kofs_entry_iput};
// Inodes are dropped with their last user rather than cached, so eviction follows soon and
// releases the entry reference.
const superblock_ops super_ops = {
    .drop_inode = inode_delete_always, .evict_inode = kofs_inode_evict, .statfs = memfs_statfs_fill};

// Two mounts share a superblock when both tags are equal; one different tag gives the mount its
// own.
int kofs_super_match(superblock_record* sb, void* data) {
    auto* a = static_cast<const kofs_mount_info*>(sb->private_data);
    auto* b = static_cast<const kofs_mount_info*>(data);
    return a->ns[0] == b->ns[0] && a->ns[1] == b->ns[1];
}

int kofs_super_set(superblock_record* sb, void* data) {
    int err = sb_set_anonymous_dev(sb, nullptr);
    // From here the superblock owns the mount info, and kofs_kill_super frees it.
    if (!err) sb->private_data = data;
    return err;
}

int fill_super(superblock_record* sb) {
    sb->block_size = 4096;
    sb->block_bits = 12;
    sb->magic = kofs_magic;
    sb->ops = &super_ops;
    sb->time_granularity = 1;
    mutex_acquire(&kofs_mutex);
    inode_record* root = kofs_inode_get(sb, &kofs_root);
    mutex_release(&kofs_mutex);
    if (!root) return -enomem;
    sb->root = direntry_make_root(root);
    return sb->root ? 0 : -enomem;
}

direntry* kofs_fs_mount(fs_type_record* type, u32 flags, const char*, void*) {
    auto* info = static_cast<kofs_mount_info*>(sized_alloc(sizeof(kofs_mount_info), alloc_kernel | alloc_zero));
    if (!info) return err_ptr<direntry>(-enomem);
    info->ns[0] = kobj_ns_current(0);
    info->ns[1] = kobj_ns_current(1);
    superblock_record* sb = sb_find_or_create(type, kofs_super_match, kofs_super_set, info);
    if (is_err(sb)) {
        object_free(info);
        return err_ptr<direntry>(long(sb));
    }
    // An existing superblock was found and has its own info, so the one just built is not needed.
    if (sb->private_data != info) object_free(info);
    // No root means the superblock is new and still has to be filled; a shared one keeps the flags
    // of its first mount.
    if (!sb->root) {
        sb->flags = flags;
        if (fill_super(sb)) {
            log_printf(KERN_DEBUG "kofs: mount failed: no memory\n");
            // info is not freed here, because it already belongs to the superblock and goes with
            // it in kofs_kill_super.
            sb_deactivate_locked(sb);
            return err_ptr<direntry>(-enomem);
        }
        sb->flags |= sb_active;
    }
    return direntry_hold(sb->root);
}

void kofs_kill_super(superblock_record* sb) {
    // Freed after the superblock is taken down: until then kofs_super_match may still read the
    // tags through private_data. The pointer is saved first, as sb should not be read afterwards.
    void* info = sb->private_data;
    sb_kill_anonymous(sb);
    object_free(info);
}

}  // namespace

fs_type_record kofs_fs_type = {
    .name = "sysfs",
    .flags = 0,
    .mount = kofs_fs_mount,
    .kill_sb = kofs_kill_super,
    .owner = nullptr,
    .next = nullptr,
    .superblocks = KERN_LIST_HEAD_INIT(kofs_fs_type.superblocks),
};

}  // namespace kern
