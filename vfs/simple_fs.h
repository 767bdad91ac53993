#pragma once
// Ready-made routines for simple file systems: attribute handling for inodes that live in
// memory, superblock set-up from a table of files, pseudo mounts, pinned internal mounts,
// directories kept entirely in the entry cache, and bounded buffer copies.
#include "base/types.h"
#include "sched/mutex.h"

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

struct fs_stats_record;
struct kernel_stat_record;
struct mount_record;

// Statistics: the superblock's magic, 4096-byte blocks, names up to 255 bytes.
int memfs_statfs_fill(direntry* entry, fs_stats_record* stats);
// Status from the inode, with the blocks its cached pages take.
int memfs_getattr(mount_record* mount, direntry* entry, kernel_stat_record* stat);
// Writes and waits for the range, the inode's buffers and, when dirty, the inode itself.
int file_sync_generic(open_file* file, s64 start, s64 end, int data_only);

// Copies from a kernel buffer of `available` bytes at *position: bytes copied (position moved),
// 0 at or past the end, -22 for a negative position, -14 when nothing could be copied.
long buffer_copy_to_user(void* user_to, u32 count, s64* position, const void* from, u32 available);

// Numeric attribute files: a 64-bit value read through get and formatted at position 0 (later
// reads return the rest of that text), and parsed (base from its prefix) on writes into set.
using numeric_attr_get = int (*)(void* data, u64* value);
using numeric_attr_set = int (*)(void* data, u64 value);
struct numeric_attr_record {
    numeric_attr_get get;
    numeric_attr_set set;
    char read_text[24];
    char write_text[24];
    void* data;
    const char* format;
    sleeping_mutex lock;
};
int numeric_attr_open(inode_record* inode, open_file* file, numeric_attr_get get, numeric_attr_set set,
                      const char* format);
int numeric_attr_release(inode_record* inode, open_file* file);
long numeric_attr_read(open_file* file, char* user_buffer, u32 length, s64* position);
long numeric_attr_write(open_file* file, const char* user_buffer, u32 length, s64* position);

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
