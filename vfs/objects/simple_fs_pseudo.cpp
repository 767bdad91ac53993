// Pseudo mounts: one superblock with a root directory and no backing, for file systems whose
// files are only ever reached through descriptors.
#include "base/lib/string.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

struct pseudo_args {
    const char* root_name;
    const superblock_ops* ops;
    const direntry_ops* entry_ops;
    u32 magic;
};

int pseudo_fill(superblock_record* sb, void* data, int) {
    auto* a = static_cast<pseudo_args*>(data);
    sb->max_file_size = 0x7ffffffffffll;
    sb->block_bits = 12;
    sb->block_size = 4096;
    sb->magic = a->magic;
    sb->ops = a->ops ? a->ops : &memfs_super_ops;
    sb->time_granularity = 1;
    inode_record* root = inode_new(sb);
    if (!root) return -12;
    root->number = 1;
    root->mode = inode_mode_directory | 0600;
    root->access_time = root->modify_time = root->change_time = inode_time_now(root);
    name_record name = name_record_of(a->root_name);
    direntry* e = direntry_alloc(sb, &name);
    if (!e) {
        inode_put(root);
        return -12;
    }
    direntry_instantiate(e, root);
    sb->root = e;
    sb->default_entry_ops = a->entry_ops;
    return 0;
}

}  // namespace

direntry* memfs_mount_pseudo(fs_type_record* type, const char* root_name, const superblock_ops* ops,
                             const direntry_ops* entry_ops, u32 magic) {
    pseudo_args a{root_name, ops, entry_ops, magic};
    return sb_mount_without_device(type, sb_no_user_mount, &a, pseudo_fill);
}

}  // namespace kern
