// Decoding file handles: a handle comes from outside (a client that may have kept it across
// the file's deletion and reuse), so the number is range-checked before any table read and
// the generation must match the inode's.
#include "ext4/e4_export.h"

#include "ext4/e4_fs.h"
#include "ext4/e4_inode.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/simple_fs.h"

namespace kern {

inode_record* e4_export_inode_get(superblock_record* sb, u64 ino, u32 generation) {
    e4_fs_info* fs = e4_sb(sb);
    if ((ino < fs->first_inode && ino != ext_root_inode) || ino > fs->disk->inodes_count)
        return err_ptr<inode_record>(-estale);
    inode_record* inode = e4_inode_get(sb, u32(ino));
    if (is_err(inode))
        return inode;
    if (generation && inode->generation != generation) {
        inode_put(inode);
        return err_ptr<inode_record>(-estale);
    }
    return inode;
}

direntry* e4_handle_to_entry(superblock_record* sb, const u32* handle, int length, int type) {
    return file_handle_to_entry(sb, handle, length, type, e4_export_inode_get);
}

direntry* e4_handle_to_parent(superblock_record* sb, const u32* handle, int length, int type) {
    return file_handle_to_parent_entry(sb, handle, length, type, e4_export_inode_get);
}

const e4_export_table e4_export_ops = {
    .to_entry = e4_handle_to_entry,
    .to_parent = e4_handle_to_parent,
};

}  // namespace kern
