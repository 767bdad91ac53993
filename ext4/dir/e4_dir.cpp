// What ext4 gives the shared directory code, the directory file operations (listing in hash
// order through the shared reader) and the directory link-count rules.
#include "ext4/inode/e4_aops.h"
#include "ext4/mount/e4_control.h"
#include "ext4/dir/e4_namei.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

constexpr u32 link_max = 65000;

block_buffer* dir_block_read(journal1_handle* h, inode_record* dir, u64 n, int create, int* err) {
    if (n > 0xFFFFFFFFull) {
        *err = -efbig;
        return nullptr;
    }
    return e4_block_read(h, dir, u32(n), create, err);
}
int dir_write_access(const char* where, journal1_handle* h, block_buffer* b) {
    return e4_jnl_write_access(where, 0, h, b);
}
int dir_dirty(const char* where, journal1_handle* h, inode_record* dir, block_buffer* b) {
    return e4_jnl_dirty_metadata(where, 0, h, dir, b);
}
void dir_report(inode_record* dir, int error, const char* where, const char* text) {
    if (error)
        e4_inode_error(dir, where, 0, 0, "%s", text);
    else
        e4_fs_warning(dir->sb, where, 0, "%s", text);
}
u32* dir_flags(inode_record* inode) { return &e4_i(inode)->flags; }
void dir_disk_size(inode_record* inode, s64 size) { e4_i(inode)->disk_size = size; }

const ext_dir_ops e4_dir_volume_ops = {
    .block_read = dir_block_read,
    .write_access = dir_write_access,
    .dirty_metadata = dir_dirty,
    .mark_dirty = e4_inode_mark_dirty,
    .report = dir_report,
    .flags = dir_flags,
    .disk_size_set = dir_disk_size,
};

bool indexed_on_index_volume(inode_record* inode) {
    return ext_dir_feature_index(e4_dirs(inode)) && (e4_i(inode)->flags & ext_iflag_index);
}

}  // namespace

void e4_dir_volume_init(e4_fs_info* fs) {
    fs->dir_volume = {&e4_dir_volume_ops, fs->disk, fs->hash_seed, fs->default_hash_version, fs->unsigned_hash,
                fs->block_bits, true, fs->first_inode};
}

int e4_dir_is_indexed(inode_record* dir) {
    const ext_dir_volume* v = e4_dirs(dir);
    return ext_dir_feature_index(v) && ((e4_i(dir)->flags & ext_iflag_index) || ext_dir_blocks(v, dir) == 1);
}

int e4_dir_entries_read(open_file* file, void* context, dir_fill_fn fill) {
    return ext_dir_entries_read(e4_dirs(file->inode), file, context, fill);
}
s64 e4_dir_seek(open_file* file, s64 offset, int whence) {
    return ext_dir_seek(e4_dirs(file->inode), file, offset, whence);
}
int e4_dir_release(inode_record* inode, open_file* file) { return ext_dir_release(inode, file); }

// Control requests reach directories too: flags are read and set on them, and volume-wide
// requests (growth, trim) come through the mount point, which is what tools open.
const file_ops e4_dir_file_ops = {
    .owner = nullptr,
    .seek = e4_dir_seek,
    .readdir = e4_dir_entries_read,
    .ioctl = e4_control_request,
    .release = e4_dir_release,
    .fsync = e4_fsync,
};

void e4_link_count_raise(journal2_handle* h, inode_record* inode) {
    inode_link_inc(inode);
    if (!mode_is_dir(inode->mode) || !indexed_on_index_volume(inode))
        return;
    if (inode->link_count != 2 && inode->link_count < link_max)
        return;
    // Too many to count: 1 from now on, and the volume says its directories may overflow (in
    // the journal, so a crash never leaves the count without the feature).
    inode_link_set(inode, 1);
    e4_fs_info* fs = e4_sb(inode->sb);
    if (fs->disk->ro_compat_features & ext_ro_compat_dir_nlink)
        return;
    if (E4_JNL_WRITE_ACCESS(h, fs->super_buffer))
        return;
    fs->disk->ro_compat_features |= ext_ro_compat_dir_nlink;
    E4_JNL_DIRTY_SUPER(h, inode->sb);
}

void e4_link_count_drop(inode_record* inode) {
    if (mode_is_dir(inode->mode) && inode->link_count <= 2)
        return;
    inode_link_dec(inode);
}

}  // namespace kern
