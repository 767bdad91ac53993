#pragma once
// ext3 name operations (the directory inode table's entries).
#include "extfs/ext3/e3_inode.h"

namespace kern {

direntry* e3_name_lookup(inode_record* dir, direntry* entry, void*);
direntry* e3_parent_lookup(direntry* child);
int e3_file_create(inode_record* dir, direntry* entry, u16 mode, void*);
int e3_node_make(inode_record* dir, direntry* entry, u16 mode, u32 device);
int e3_dir_make(inode_record* dir, direntry* entry, u16 mode);
int e3_hard_link(direntry* old_entry, inode_record* dir, direntry* entry);
int e3_name_remove(inode_record* dir, direntry* entry);
int e3_dir_remove(inode_record* dir, direntry* entry);
int e3_name_move(inode_record* old_dir, direntry* old_entry, inode_record* new_dir, direntry* new_entry);
int e3_symbolic_link_make(inode_record* dir, direntry* entry, const char* target);
// Adds the new non-directory inode's name; on failure it loses its link and goes.
int e3_nondir_attach(journal1_handle* h, direntry* entry, inode_record* inode);

}  // namespace kern
