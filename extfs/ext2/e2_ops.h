#pragma once
// The operation tables of ext2 inodes: regular files, directories, both kinds of symbolic
// link and special files, with their address-space operations; and the routines behind them.
#include "base/types.h"
#include "memory/cache/page_cache.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"

namespace kern {

struct attr_change_request;
struct block_buffer;

extern const inode_ops e2_file_inode_ops;
extern const inode_ops e2_dir_inode_ops;
extern const inode_ops e2_fast_symlink_inode_ops;
extern const inode_ops e2_symlink_inode_ops;
extern const inode_ops e2_special_inode_ops;
extern const file_ops e2_file_ops;
extern const file_ops e2_dir_ops;
extern const file_mapping_operation_table e2_mapping_ops;
extern const file_mapping_operation_table e2_mapping_nobuf_ops;

// Sets the operation tables for the inode's type (its mode and, for a link, its block count).
void e2_inode_ops_set(inode_record* inode);

// Name operations of directories.
direntry* e2_name_lookup(inode_record* dir, direntry* entry, void* lookup_state);
int e2_file_create(inode_record* dir, direntry* entry, u16 mode, void* lookup_state);
int e2_hard_link(direntry* old_entry, inode_record* dir, direntry* entry);
int e2_name_remove(inode_record* dir, direntry* entry);
int e2_symbolic_link_make(inode_record* dir, direntry* entry, const char* target);
int e2_dir_make(inode_record* dir, direntry* entry, u16 mode);
int e2_dir_remove(inode_record* dir, direntry* entry);
int e2_node_make(inode_record* dir, direntry* entry, u16 mode, u32 device);
int e2_name_move(inode_record* old_dir, direntry* old_entry, inode_record* new_dir, direntry* new_entry);
direntry* e2_parent_lookup(direntry* child);

// Attributes, truncation and control requests.
int e2_attr_change(direntry* entry, attr_change_request* request);
// Frees the blocks past the new size (directories, regular files and page-backed links that
// are neither append-only nor immutable).
void e2_blocks_truncate(inode_record* inode, s64 size);
void e2_blocks_truncate_core(inode_record* inode, s64 size);

// The walk that cuts an indirect tree back to its first `first` blocks, with what a format
// does at each step: free a run of data blocks, free a block of pointers (its buffer, read
// and referenced, or null), get at the slots of a holder (null: the inode's own map; false
// skips the slot), note a holder's change. A journalled volume frees a subtree before it
// clears the pointer to it, and may stop the walk (an aborted journal).
struct e2_truncate_hooks {
    void* context;
    bool free_before_clear;
    void (*free_run)(void* context, u32 start, u32 count);
    void (*free_indirect)(void* context, block_buffer* buffer, u32 block);
    bool (*slot_access)(void* context, block_buffer* holder);
    void (*slot_dirty)(void* context, block_buffer* holder);
    bool (*stop)(void* context);
};
void e2_tree_truncate(inode_record* inode, u64 first, const e2_truncate_hooks* hooks);
long e2_control_request(open_file* file, u32 command, uptr argument);
// Where the file's data lies on the device (an extent map request's state), through the block map.
int e2_extent_report(inode_record* inode, void* request, u64 start, u64 length);
int e2_file_release(inode_record* inode, open_file* file);
int e2_file_sync(open_file* file, s64 start, s64 end, int data_only);

}  // namespace kern
