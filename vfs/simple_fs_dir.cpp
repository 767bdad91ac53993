// Directories that exist only in the entry cache: lookups add negative entries, emptiness is
// a walk over the children.
#include "base/lib/list.h"
#include "vfs/direntry.h"
#include "vfs/inode.h"
#include "vfs/open_file.h"
#include "vfs/simple_fs.h"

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

}  // namespace kern
