// Directories that exist only in the entry cache: lookups add negative entries, emptiness is
// a walk over the children, and a name lives as long as the extra entry reference its
// creation took (links take one, removals drop it).
#include "base/lib/list.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/simple_fs.h"

namespace kern {

int memfs_delete_always(const direntry*) { return 1; }

const direntry_ops memfs_entry_ops = {
    .delete_test = memfs_delete_always,
};

direntry* memfs_lookup(inode_record*, direntry* entry, void*) {
    if (entry->name.length > memfs_name_max)
        return err_ptr<direntry>(-enametoolong);
    direntry_ops_set(entry, &memfs_entry_ops);
    direntry_instantiate(entry, nullptr);
    direntry_rehash(entry);
    return nullptr;
}

bool memfs_dir_empty(direntry* entry) {
    spinlock_guard g(&entry->lock);
    list_for_each_entry(child, &entry->children, direntry, child_link) {
        spinlock_guard cg(&child->lock);
        if (child->inode && direntry_is_hashed(child))
            return false;
    }
    return true;
}

long dir_read_refuse(open_file*, char*, u32, s64*) { return -eisdir; }

namespace {

void name_times_now(inode_record* inode, inode_record* dir) {
    time_spec now = inode_time_now(dir);
    inode->change_time = now;
    dir->change_time = dir->modify_time = now;
}

}  // namespace

int memfs_link(direntry* old_entry, inode_record* dir, direntry* entry) {
    inode_record* inode = old_entry->inode;
    name_times_now(inode, dir);
    inode_link_inc(inode);
    inode_hold(inode);
    direntry_hold(entry);
    direntry_instantiate(entry, inode);
    return 0;
}

int memfs_unlink(inode_record* dir, direntry* entry) {
    name_times_now(entry->inode, dir);
    inode_link_dec(entry->inode);
    direntry_put(entry);
    return 0;
}

int memfs_rmdir(inode_record* dir, direntry* entry) {
    if (!memfs_dir_empty(entry))
        return -enotempty;
    inode_link_dec(entry->inode);
    memfs_unlink(dir, entry);
    inode_link_dec(dir);
    return 0;
}

// The entry itself is moved by the caller; this keeps the link counts and times right.
int memfs_rename(inode_record* old_dir, direntry* old_entry, inode_record* new_dir, direntry* new_entry) {
    inode_record* inode = old_entry->inode;
    bool is_dir = mode_is_dir(inode->mode);
    if (new_entry->inode && !memfs_dir_empty(new_entry))
        return -enotempty;
    if (inode_record* target = new_entry->inode) {
        memfs_unlink(new_dir, new_entry);
        if (is_dir) {
            // The replaced directory loses its "." link too, so nothing keeps it alive.
            inode_link_dec(target);
            inode_link_dec(old_dir);
        }
    } else if (is_dir) {
        inode_link_dec(old_dir);
        inode_link_inc(new_dir);
    }
    time_spec now = inode_time_now(old_dir);
    old_dir->change_time = old_dir->modify_time = now;
    new_dir->change_time = new_dir->modify_time = now;
    inode->change_time = now;
    return 0;
}

}  // namespace kern
