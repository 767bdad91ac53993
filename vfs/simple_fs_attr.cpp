// Attribute changes of inodes whose data lives only in the page cache.
#include "core/warn.h"
#include "memory/truncate.h"
#include "vfs/attr_change.h"
#include "vfs/direntry.h"
#include "vfs/inode.h"
#include "vfs/simple_fs.h"

namespace kern {

int memfs_setattr(direntry* entry, attr_change_request* r) {
    inode_record* inode = entry->inode;
    KERN_WARN_ONCE_IF(inode->ops->truncate);
    if (int err = attr_change_allowed(inode, r))
        return err;
    if ((r->valid & attr_size) && r->size != inode_size_read(inode)) {
        inode_size_write(inode, r->size);
        mapping_truncate_from(inode->mapping, r->size);
    }
    attr_copy_to_inode(inode, r);
    inode_mark_dirty(inode, inode_dirty_all);
    return 0;
}

}  // namespace kern
