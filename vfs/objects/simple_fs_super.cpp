// Superblocks of simple file systems: a root directory holding a fixed table of files, the
// superblock operations they share, internal mounts pinned while in use, and the check that a
// device's blocks can all be addressed.
#include "base/assertion.h"
#include "base/log.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

inode_record* table_inode(superblock_record* sb, u32 number, u16 mode) {
    inode_record* inode = inode_new(sb);
    if (!inode)
        return nullptr;
    inode->number = number;
    inode->mode = mode;
    inode->access_time = inode->modify_time = inode->change_time = inode_time_now(inode);
    return inode;
}

}  // namespace

const superblock_ops memfs_super_ops = {
    .statfs = memfs_statfs_fill,
};

// Lookups only: the table's files are the whole tree, nobody adds or removes names.
const inode_ops plain_dir_inode_ops = {
    .lookup = memfs_lookup,
};

int memfs_fill_super(superblock_record* sb, u32 magic, const memfs_file_entry* files) {
    sb->block_size = 4096;
    sb->block_bits = 12;
    sb->magic = magic;
    sb->ops = &memfs_super_ops;
    sb->time_granularity = 1;
    inode_record* inode = table_inode(sb, 1, inode_mode_directory | 0755);
    if (!inode)
        return -enomem;
    inode->ops = &plain_dir_inode_ops;
    inode->default_file_ops = &plain_dir_file_ops;
    inode_link_set(inode, 2);
    direntry* root = direntry_make_root(inode);  // drops the inode when it fails
    if (!root)
        return -enomem;
    for (u32 i = 0; !files[i].name || files[i].name[0]; i++) {
        const memfs_file_entry& f = files[i];
        if (!f.name)
            continue;
        // Number 1 is the root's too: the table is wrong, the file is installed anyway.
        if (i == 1)
            log_printf(KERN_ERR "%s: file table entry \"%s\" has index 1, the root's inode number\n",
                       sb->type ? sb->type->name : "?", f.name);
        direntry* e = direntry_alloc_named(root, f.name);
        if (!e)
            goto fail;
        inode = table_inode(sb, i, u16(inode_mode_regular | (f.mode & ~inode_mode_type_mask)));
        if (!inode) {
            direntry_put(e);
            goto fail;
        }
        inode->default_file_ops = f.ops;
        direntry_instantiate(e, inode);
        direntry_rehash(e);  // the allocation's reference stays: it keeps the name cached
    }
    sb->root = root;
    return 0;
fail:
    direntry_subtree_release(root);
    direntry_subtree_shrink(root);
    direntry_put(root);
    return -enomem;
}

constinit spinlock fs_pin_lock = SPINLOCK_INIT("fs_pin");

// Every pin holds one reference of the mount; the mount's own first reference is dropped once
// the mount is stored (or lost a race with another pin), so the last release frees it.
int fs_pin(fs_type_record* type, mount_public** slot, int* count) {
    mount_public* fresh = nullptr;
    spinlock_acquire(&fs_pin_lock);
    if (!*slot) {
        spinlock_release(&fs_pin_lock);
        fresh = fstype_mount_into(type, ms_internal, type->name, nullptr);
        if (is_err(fresh))
            return int(long(fresh));
        spinlock_acquire(&fs_pin_lock);
        if (!*slot)
            *slot = fresh;
    }
    mount_hold(*slot);
    ++*count;
    spinlock_release(&fs_pin_lock);
    if (fresh)
        mount_release(fresh);
    return 0;
}

void fs_pin_release(mount_public** slot, int* count) {
    spinlock_acquire(&fs_pin_lock);
    mount_public* m = *slot;
    KERN_ASSERT(m && *count > 0);
    if (!--*count)
        *slot = nullptr;
    spinlock_release(&fs_pin_lock);
    mount_release(m);
}

int block_count_addressable_check(u32 bits, u64 blocks) {
    if (!blocks)
        return 0;
    if (bits < 9 || bits > 12)
        return -einval;
    u64 last_block = blocks - 1;
    u64 last_page = last_block >> (12 - bits);
    if (last_block > (~u64(0) >> (bits - 9)) || last_page > 0xffffffffull)
        return -efbig;
    return 0;
}

}  // namespace kern
