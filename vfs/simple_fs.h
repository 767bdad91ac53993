#pragma once
// Ready-made routines for simple file systems: attribute handling for inodes that live in
// memory, superblock set-up from a table of files, pseudo mounts, pinned internal mounts,
// directories kept entirely in the entry cache, and bounded buffer copies.
#include "base/types.h"

namespace kern {

struct direntry;
struct direntry_ops;
struct attr_change_request;
struct inode_record;
struct open_file;
struct file_ops;

constexpr u32 memfs_name_max = 255;

int memfs_setattr(direntry* entry, attr_change_request* request);

// Directories kept entirely in the entry cache.
direntry* memfs_lookup(inode_record* dir, direntry* entry, void* lookup_state);
bool memfs_dir_empty(direntry* entry);
int memfs_delete_always(const direntry* entry);
long dir_read_refuse(open_file* file, char* user_buffer, u32 count, s64* position);
extern const direntry_ops memfs_entry_ops;
// Directory files of such directories (reads refused).
extern const file_ops plain_dir_file_ops;

}  // namespace kern
