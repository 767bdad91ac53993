// What ext3 gives the shared directory code.
#include "extfs/ext3/e3_dir.h"

#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// Connects the shared directory code to ext3. e3_dir_volume_init puts the table of ext3 callbacks
// and the volume's hash and block settings into fs->dir_volume. Listing and seeking then fetch
// that record through e3_dirs and pass it on with the file, so it has to be filled before either
// of them is called.
int dir_dirty(const char* where, journal1_handle* h, inode_record*, block_buffer* b) {
    return e3_jnl_dirty_metadata(where, h, b);
}
void dir_report(inode_record* dir, int error, const char* where, const char* text) {
    if (error)
        e3_fs_error(e3_sb(dir->sb), where, "%s", text);
    else
        e3_fs_warning(e3_sb(dir->sb), where, "%s", text);
}
// Gives the address, not a copy, so a write through it changes the inode's flags in memory.
u32* dir_flags(inode_record* inode) { return &e3_i(inode)->e2.flags; }
void dir_disk_size(inode_record* inode, s64 size) { e3_i(inode)->disk_size = size; }

const ext_dir_ops e3_dir_volume_ops = {
    .block_read = e3_block_read,
    .write_access = e3_jnl_write_access,
    .dirty_metadata = dir_dirty,
    .mark_dirty = e3_inode_mark_dirty,
    .report = dir_report,
    .flags = dir_flags,
    .disk_size_set = dir_disk_size,
};

}  // namespace

void e3_dir_volume_init(e3_fs_info* fs) {
    fs->dir_volume = {&e3_dir_volume_ops, fs->e2.disk, fs->hash_seed, fs->default_hash_version, fs->unsigned_hash,
                fs->e2.block_bits, false, fs->e2.first_inode};
}

int e3_dir_entries_read(open_file* file, void* context, dir_fill_fn fill) {
    return ext_dir_entries_read(e3_dirs(file->inode), file, context, fill);
}
s64 e3_dir_seek(open_file* file, s64 offset, int whence) { return ext_dir_seek(e3_dirs(file->inode), file, offset, whence); }

}  // namespace kern
