#pragma once
// ext4 directories: the shared directory code (extfs/shared/ext_dir.h) on ext4's block reads, journal
// layer and reports; the directory file operations; the name operations of the directory
// inode table and the directory link-count rules.
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_inode.h"
#include "extfs/shared/ext_dir.h"

namespace kern {

struct direntry;

// The volume's directory record, filled at mount.
inline const ext_dir_volume* e4_dirs(inode_record* dir) { return &e4_sb(dir->sb)->dir_volume; }
void e4_dir_volume_init(e4_fs_info* fs);

extern const file_ops e4_dir_file_ops;
extern const inode_ops e4_dir_inode_ops;
extern const inode_ops e4_file_inode_ops;
extern const inode_ops e4_symlink_inode_ops;
extern const inode_ops e4_special_inode_ops;

// Listing: 1 when the volume indexes directories and this one is indexed or one block long.
int e4_dir_is_indexed(inode_record* dir);
int e4_dir_entries_read(open_file* file, void* context, dir_fill_fn fill);
s64 e4_dir_seek(open_file* file, s64 offset, int whence);
int e4_dir_release(inode_record* inode, open_file* file);

// A count of 1 on an indexed directory stands for one too large to keep.
void e4_link_count_raise(journal2_handle* h, inode_record* inode);
void e4_link_count_drop(inode_record* inode);

direntry* e4_name_lookup(inode_record* dir, direntry* entry, void*);
direntry* e4_parent_lookup(direntry* child);
int e4_file_create(inode_record* dir, direntry* entry, u16 mode, void*);
int e4_node_make(inode_record* dir, direntry* entry, u16 mode, u32 device);
int e4_dir_make(inode_record* dir, direntry* entry, u16 mode);
int e4_hard_link(direntry* old_entry, inode_record* dir, direntry* entry);
int e4_name_remove(inode_record* dir, direntry* entry);
int e4_dir_remove(inode_record* dir, direntry* entry);
int e4_name_move(inode_record* old_dir, direntry* old_entry, inode_record* new_dir, direntry* new_entry);
int e4_symbolic_link_make(inode_record* dir, direntry* entry, const char* target);
// Adds the new non-directory inode's name; on failure it loses its link and goes.
int e4_nondir_attach(journal2_handle* h, direntry* entry, inode_record* inode);

}  // namespace kern
