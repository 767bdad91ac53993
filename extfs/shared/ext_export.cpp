/*
 * Turns an inode number and generation into a held inode, refusing numbers out of range before the
 * read.
 */
#include "extfs/shared/ext_export.h"

#include "extfs/shared/ext_disk.h"
#include "vfs/objects/inode.h"

namespace kern {

inode_record* ext_export_inode_get(superblock_record* sb, u64 ino, u32 generation, u32 first_inode,
                                   u32 inodes_count, ext_inode_read_fn read) {
    if ((ino < first_inode && ino != ext_root_inode) || ino > inodes_count)
        return err_ptr<inode_record>(-estale);
    inode_record* inode = read(sb, u32(ino));
    if (is_err(inode))
        return inode;
    // The inode is already held here, so it must be put before the error replaces it.
    if (generation && inode->generation != generation) {
        inode_put(inode);
        return err_ptr<inode_record>(-estale);
    }
    return inode;
}

}  // namespace kern
