// Reading directories that exist only in the entry cache. Each open directory file owns a
// cursor: an entry in the directory's children list, never hashed nor instantiated, that marks
// how far the reading got.
//
//   dir->children:  head -> [b] -> [cursor] -> [c] -> [d] -> head
//                                  (position 3: ".", "..", b read)
#include "base/lib/list.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/simple_fs.h"

namespace kern {

namespace {

constexpr u32 dir_type = 4;

bool listed(direntry* child) {
    spinlock_guard g(&child->lock);
    return child->inode && direntry_is_hashed(child);
}

}  // namespace

int memfs_dir_open(inode_record*, open_file* file) {
    name_record dot = name_record_of(".");
    direntry* cursor = direntry_alloc_child(file->path.entry, &dot);
    if (!cursor)
        return -enomem;
    file->private_data = cursor;
    return 0;
}

int memfs_dir_close(inode_record*, open_file* file) {
    direntry_put(static_cast<direntry*>(file->private_data));
    return 0;
}

s64 memfs_dir_seek(open_file* file, s64 offset, int origin) {
    direntry* dir = file->path.entry;
    mutex_acquire(&dir->inode->mutex);
    if (origin == 1)
        offset += file->position;
    if ((origin != 0 && origin != 1) || offset < 0) {
        mutex_release(&dir->inode->mutex);
        return -einval;
    }
    if (offset != file->position) {
        file->position = offset;
        if (offset >= 2) {
            // The cursor goes after (offset - 2) listed children.
            direntry* cursor = static_cast<direntry*>(file->private_data);
            spinlock_guard g(&dir->lock);
            list_del(&cursor->child_link);
            list_node* at = &dir->children;
            for (s64 n = offset - 2; n > 0 && at->next != &dir->children;) {
                at = at->next;
                direntry* child = list_entry(at, direntry, child_link);
                if (child != cursor && listed(child))
                    --n;
            }
            list_add(&cursor->child_link, at);
        }
    }
    mutex_release(&dir->inode->mutex);
    return offset;
}

int memfs_readdir(open_file* file, void* buffer, dir_fill_fn fill) {
    direntry* dir = file->path.entry;
    direntry* cursor = static_cast<direntry*>(file->private_data);
    if (file->position == 0) {
        if (fill(buffer, ".", 1, 0, dir->inode->number, dir_type))
            return 0;
        file->position = 1;
    }
    if (file->position == 1) {
        u32 parent;
        {
            spinlock_guard g(&dir->lock);
            parent = dir->parent->inode->number;
        }
        if (fill(buffer, "..", 2, 1, parent, dir_type))
            return 0;
        file->position = 2;
    }
    spinlock_acquire(&dir->lock);
    if (file->position == 2) {
        list_del(&cursor->child_link);
        list_add(&cursor->child_link, &dir->children);
    }
    while (cursor->child_link.next != &dir->children) {
        list_node* n = cursor->child_link.next;
        direntry* child = list_entry(n, direntry, child_link);
        list_del(&cursor->child_link);
        list_add(&cursor->child_link, n);
        // Other readers' cursors and entries without names in the directory are passed over.
        {
            spinlock_guard g(&child->lock);
            if (!child->inode || !direntry_is_hashed(child))
                continue;
            direntry_hold_locked(child);
        }
        spinlock_release(&dir->lock);
        // The reference keeps the child in the list while the lock is dropped; the cursor
        // already stands after it.
        inode_record* inode = child->inode;
        int stop = fill(buffer, child->name.name, int(child->name.length), file->position, inode->number,
                        u32(inode->mode >> 12));
        if (stop) {
            // Not emitted: the cursor goes back before the child.
            spinlock_acquire(&dir->lock);
            list_del(&cursor->child_link);
            list_add_tail(&cursor->child_link, &child->child_link);
            spinlock_release(&dir->lock);
            direntry_put(child);
            return 0;
        }
        file->position++;
        direntry_put(child);
        spinlock_acquire(&dir->lock);
    }
    spinlock_release(&dir->lock);
    return 0;
}

const file_ops plain_dir_file_ops = {
    .seek = memfs_dir_seek,
    .read = dir_read_refuse,
    .readdir = memfs_readdir,
    .open = memfs_dir_open,
    .release = memfs_dir_close,
};

}  // namespace kern
