// The ext2 mount: the per-mount record filled into a superblock record, the superblock
// operations and the file-system type.
#include "base/log.h"
#include "extfs/ext2/e2_inode.h"
#include "vfs/block/block_device.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

// Connects the mount record to the VFS: the operations here fetch the record from the superblock
// record and pass the work on. Mounting runs e2_fs_mount, which hands e2_fill_superblock to the
// block-device helper; that loads the record, attaches it, reads the root inode and makes the root
// entry. Once attached, the record is reached through private_data, which is cleared when the
// mount fails or ends, so a superblock without a record is skipped at unmount.
void e2_unmount_release(superblock_record* sb) {
    e2_fs_info* fs = e2_sb(sb);
    if (!fs)
        return;
    e2_fs_info_release(fs);
    sb->private_data = nullptr;
}

// On a writable mount this writes the superblock at once; on a read-only one it only clears the
// dirty flag.
void e2_write_super(superblock_record* sb) { e2_super_mark_dirty(e2_sb(sb)); }
int e2_sync_fs(superblock_record* sb, int wait) { return e2_fs_sync(e2_sb(sb), wait); }

int e2_fs_remount(superblock_record* sb, u32* flags, char* data) {
    return e2_fs_remount_options(e2_sb(sb), flags, data);
}

// The mount table's option text: each option after a comma.
int e2_show_options(text_iterator* it, direntry* root) {
    char text[256];
    e2_options_show(e2_sb(root->sb), text, sizeof text);
    return text[0] ? text_printf(it, ",%s", text) : 0;
}

}  // namespace

const superblock_ops e2_superblock_ops = {
    .alloc_inode = e2_inode_alloc,
    .destroy_inode = e2_inode_destroy,
    .write_inode = e2_inode_write,
    .evict_inode = e2_inode_evict,
    .put_super = e2_unmount_release,
    .write_super = e2_write_super,
    .sync_fs = e2_sync_fs,
    .statfs = e2_fs_stats,
    .remount_fs = e2_fs_remount,
    .show_options = e2_show_options,
};

int e2_fill_superblock(superblock_record* sb, void* options, int silent) {
    e2_fs_info* fs = nullptr;
    int err = e2_fs_info_load(sb->block_device, static_cast<const char*>(options), sb->flags, silent, &fs);
    if (err)
        return err;
    // From here the flag word and the dirty flag are the superblock record's.
    sb->flags = fs->own_flags;
    // From this assignment e2_flags and e2_sb_dirty_set use the superblock record, so sb->flags
    // has to be filled in first.
    fs->sb = sb;
    sb->private_data = fs;
    sb->magic = ext_super_magic;
    sb->block_size = fs->block_size;
    sb->block_bits = u8(fs->block_bits);
    sb->max_file_size = fs->max_file_size;
    sb->max_links = e2_max_links;
    sb->ops = &e2_superblock_ops;
    sb->xattr_handlers = nullptr;
    // Failures after the load free the record without writing to the volume.
    auto fail = [&](int e) {
        sb->private_data = nullptr;
        e2_fs_info_discard(fs);
        return e;
    };
    inode_record* root = e2_inode_get(sb, ext_root_inode);
    if (is_err(root))
        return fail(int(ptr_err(root)));
    // A root that isn't a directory, or has no blocks or no size, can't be used. The inode is put
    // back before the record is freed.
    if (!mode_is_dir(root->mode) || !root->blocks || !inode_size_read(root)) {
        inode_put(root);
        e2_log_message(fs, KERN_ERR, "corrupt root inode, run e2fsck");
        return fail(-einval);
    }
    sb->root = direntry_make_root(root);
    if (!sb->root) {
        e2_log_message(fs, KERN_ERR, "get root inode failed");
        return fail(-enomem);
    }
    // The flag must be set before e2_super_mark_dirty, which would otherwise write to a volume
    // with too high a revision.
    if (e2_mount_checks(fs, fs->disk, sb->flags & sb_read_only))
        sb->flags |= sb_read_only;
    // Writes out the new mount count and clears the clean bit on disk while the volume is mounted
    // writable.
    e2_super_mark_dirty(fs);
    return 0;
}

direntry* e2_fs_mount(fs_type_record* type, u32 flags, const char* device_name, void* data) {
    return sb_mount_block_device(type, flags, device_name, data, e2_fill_superblock);
}

fs_type_record e2_fs_type = {
    .name = "ext2",
    .flags = fstype_needs_device,
    .mount = e2_fs_mount,
    .kill_sb = sb_kill_block_device,
    .owner = nullptr,
    .next = nullptr,
    .superblocks = KERN_LIST_HEAD_INIT(e2_fs_type.superblocks),
};

}  // namespace kern
