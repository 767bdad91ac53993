// Decoding file handles: a handle comes from outside (a client that may have kept it across
// the file's deletion and reuse), so the number is range-checked before any table read and
// the generation must match the inode's.
#include "ext4/dir/e4_export.h"

#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_inode.h"
#include "extfs/shared/ext_export.h"
#include "vfs/objects/simple_fs.h"

namespace kern {

inode_record* e4_export_inode_get(superblock_record* sb, u64 ino, u32 generation) {
    e4_fs_info* fs = e4_sb(sb);
    return ext_export_inode_get(sb, ino, generation, fs->first_inode, fs->disk->inodes_count, e4_inode_get);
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
