// The least forms of ext3's extended attributes, ACLs, security labels and online growth,
// until their full forms come: no attribute handlers, no labels, a new inode's mode loses
// the umask, attribute blocks are reported and kept, growth is refused.
#include "base/log.h"
#include "core/process/task_record.h"
#include "extfs/ext3/e3_inode.h"
#include "extfs/ext3/e3_mount.h"
#include "vfs/objects/fs_context.h"

namespace kern {

const xattr_handler* const e3_xattr_handlers[] = {nullptr};

int e3_acl_init(journal1_handle*, inode_record* inode, inode_record*) {
    if (!mode_is_link(inode->mode))
        inode->mode = u16(inode->mode & ~current_umask_get());
    return 0;
}

int e3_security_init(journal1_handle*, inode_record*, inode_record*, const char*) { return 0; }

int e3_acl_mode_apply(inode_record*) { return 0; }

void e3_xattr_inode_delete(journal1_handle*, inode_record* inode) {
    u32 block = e3_i(inode)->e2.file_acl;
    if (block)
        e3_fs_warning(e3_sb(inode->sb), "e3_xattr_inode_delete", "inode %u: attribute block %u kept", inode->number, block);
}

void e3_xattr_device_purge(superblock_record*) {}

int e3_resize_group_extend(superblock_record* sb, e4_disk_superblock* d, u32 new_blocks_count) {
    if (new_blocks_count <= d->blocks_count_lo)
        return 0;
    e2_log_message(&e3_sb(sb)->e2, KERN_ERR, "online resize is not available");
    return -einval;
}

}  // namespace kern
