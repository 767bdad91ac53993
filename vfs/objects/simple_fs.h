#pragma once
// Ready-made routines for simple file systems: attribute handling for inodes that live in
// memory, superblock set-up from a table of files, pseudo mounts, pinned internal mounts,
// directories kept entirely in the entry cache, and bounded buffer copies.
#include "base/types.h"
#include "base/spinlock.h"
#include "sched/waits/mutex.h"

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
int memfs_statfs_fill(direntry* entry, void* stats);  // stats: an fs_stats_record
// Status from the inode, with the blocks its cached pages take.
int memfs_getattr(mount_record* mount, direntry* entry, kernel_stat_record* stat);
// Writes and waits for the range, the inode's buffers and, when dirty, the inode itself.
int file_sync_generic(open_file* file, s64 start, s64 end, int data_only);

// Copies from a kernel buffer of `available` bytes at *position: bytes copied (position moved),
// 0 at or past the end, -22 for a negative position, -14 when nothing could be copied.
long buffer_copy_to_user(void* user_to, u32 count, s64* position, const void* from, u32 available);
// The same into a kernel buffer of `available` bytes at *position, from user memory.
long buffer_copy_from_user(void* to, u32 available, s64* position, const void* user_from, u32 count);
// Kernel to kernel: as the user forms, but a count of 0 is no special case and nothing faults.
long buffer_copy_in_kernel(void* to, u32 count, s64* position, const void* from, u32 available);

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
struct superblock_record;
struct direntry_ops;
struct inode_ops;
struct mount_public;

// A superblock of a file system that users never mount (pipes, anonymous files): its root
// entry with a new reference, or an error value.
direntry* memfs_mount_pseudo(fs_type_record* type, const char* root_name, const superblock_ops* ops,
                             const direntry_ops* entry_ops, u32 magic);

// One file of a superblock filled from a table: the entry at index i becomes inode number i
// (1 is the root's, so a name there is reported and installed all the same). A null name is
// skipped, its index still counted; a non-null empty name ends the table.
struct memfs_file_entry {
    const char* name;
    const file_ops* ops;
    u16 mode;  // permission bits of the regular file
};
// A root directory (0755, lookup only) holding the table's files: 0 or -12 (nothing left).
int memfs_fill_super(superblock_record* sb, u32 magic, const memfs_file_entry* files);
extern const superblock_ops memfs_super_ops;
extern const inode_ops plain_dir_inode_ops;

// An internal mount of a type kept while *count users hold it: the first pin mounts it, the
// last release lets it go. 0 or the mount's error.
int fs_pin(fs_type_record* type, mount_public** slot, int* count);
void fs_pin_release(mount_public** slot, int* count);
extern spinlock fs_pin_lock;

// Whether a device of n blocks of 2^bits bytes can be addressed by 512-byte sectors (64 bits)
// and page indexes (32 bits): 0, -22 for a block size outside 512..4096, -27 when too large.
int block_count_addressable_check(u32 bits, u64 blocks);

// Name-space operations of directories kept in the entry cache: every name holds one extra
// entry reference from its creation to its removal.
int memfs_link(direntry* old_entry, inode_record* dir, direntry* entry);
int memfs_unlink(inode_record* dir, direntry* entry);
int memfs_rmdir(inode_record* dir, direntry* entry);
int memfs_rename(inode_record* old_dir, direntry* old_entry, inode_record* new_dir, direntry* new_entry);

// Files: the inode's private data handed to the open file; a sync with nothing to write.
int memfs_open_private(inode_record* inode, open_file* file);
int sync_nothing(open_file* file, s64 start, s64 end, int data_only);

// Pages of files that live only in memory: holes read as zeros, writes fill the page around
// the written range and move the size.
struct page_record;
struct file_mapping_record;
int memfs_readpage(void* file, page_record* page);
int memfs_write_begin(open_file* file, file_mapping_record* mapping, s64 pos, u32 length, u32 flags,
                      page_record** page, void** private_word);
int memfs_write_end(open_file* file, file_mapping_record* mapping, s64 pos, u32 length, u32 copied,
                    page_record* page, void* private_word);

// File handles of 32-bit inode numbers: type 1 {number, generation}, type 2 adds the parent's
// {number, generation}. Lengths are in 32-bit words; a handle too short gives null, an inode
// the routine does not find -116.
constexpr int memfs_handle_ino32 = 1;
constexpr int memfs_handle_ino32_parent = 2;
using memfs_get_inode_fn = inode_record* (*)(superblock_record* sb, u64 number, u32 generation);
direntry* file_handle_to_entry(superblock_record* sb, const u32* handle, int length, int type,
                               memfs_get_inode_fn get_inode);
direntry* file_handle_to_parent_entry(superblock_record* sb, const u32* handle, int length, int type,
                                      memfs_get_inode_fn get_inode);

// One-write transaction files: the first write stores the request in a page that is the open
// file's private data, the answer is stored in the same page and read back. A second write on
// the same open file gives -16.
struct transaction_page {
    u32 size;
    char data[4092];
};
static_assert(sizeof(transaction_page) == 4096);
constexpr u32 transaction_limit = 4091;  // room for a terminating zero after the request
extern spinlock transaction_lock;
char* transaction_get(open_file* file, const char* user_buffer, u32 size);
void transaction_set(open_file* file, u32 size);
long transaction_read(open_file* file, char* user_buffer, u32 size, s64* position);
int transaction_release(inode_record* inode, open_file* file);

}  // namespace kern
