// Attribute changes of inodes whose data lives only in the page cache.
#include "core/log/warn.h"
#include "memory/cache/truncate.h"
#include "vfs/names/attr_change.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/simple_fs.h"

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
