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
// Directory files of such directories: a cursor entry per open file marks the reading position.
int memfs_dir_open(inode_record* inode, open_file* file);
int memfs_dir_close(inode_record* inode, open_file* file);
s64 memfs_dir_seek(open_file* file, s64 offset, int origin);
using dir_fill_fn = int (*)(void* buffer, const char* name, int length, s64 position, u64 number, u32 type);
int memfs_readdir(open_file* file, void* buffer, dir_fill_fn fill);
extern const file_ops plain_dir_file_ops;

}  // namespace kern

namespace kern {

struct fs_type_record;
struct superblock_ops;
struct direntry_ops;

// A superblock of a file system that users never mount (pipes, anonymous files): its root
// entry with a new reference, or an error value.
direntry* memfs_mount_pseudo(fs_type_record* type, const char* root_name, const superblock_ops* ops,
                             const direntry_ops* entry_ops, u32 magic);

}  // namespace kern
