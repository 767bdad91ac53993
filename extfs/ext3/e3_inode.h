#pragma once
// ext3 inodes: transfer to and from the inode table inside a handle, eviction, attribute
// changes; block allocation and freeing under the journal; the block map and truncation;
// inode allocation; the orphan list; the operation tables.
#include "extfs/ext3/e3_fs.h"
#include "memory/cache/page_cache.h"
#include "vfs/objects/inode.h"

namespace kern {

struct attr_change_request;
struct block_buffer;
struct open_file;

// A located on-disk inode: the referenced table block and where in it.
struct e3_inode_location {
    block_buffer* buffer;
    u32 offset;
    u32 group;
};

inode_record* e3_inode_alloc(superblock_record* sb);
void e3_inode_destroy(inode_record* inode);
int e3_inode_drop_check(inode_record* inode);
// The inode, or an error value: -12, -5, -116.
inode_record* e3_inode_get(superblock_record* sb, u32 ino);
int e3_inode_location_get(inode_record* inode, e3_inode_location* loc);
int e3_inode_write_prepare(journal1_handle* h, inode_record* inode, e3_inode_location* loc);
int e3_inode_to_disk(journal1_handle* h, inode_record* inode, e3_inode_location* loc);
int e3_inode_mark_dirty(journal1_handle* h, inode_record* inode);
void e3_inode_dirtied(inode_record* inode, u32 bits);
int e3_inode_write(inode_record* inode, int sync);
void e3_inode_evict(inode_record* inode);
int e3_attr_change(direntry* entry, attr_change_request* request);
void e3_inode_ops_set(inode_record* inode);
void e3_data_ops_choose(inode_record* inode);

// Blocks.
u32 e3_blocks_new(journal1_handle* h, inode_record* inode, u32 goal, u32* count, int* err);
u32 e3_block_new(journal1_handle* h, inode_record* inode, u32 goal, int* err);
void e3_blocks_free(journal1_handle* h, inode_record* inode, u32 block, u32 count);
void e3_blocks_free_sb(journal1_handle* h, superblock_record* sb, u32 block, u32 count, u32* freed);
int e3_blocks_available(e3_fs_info* fs, int may_use_reserved);
int e3_retry_alloc_check(superblock_record* sb, int* retries);
int e3_block_allocatable(e3_fs_info* fs, int bit, block_buffer* bitmap);
void e3_alloc_cursor_init(inode_record* inode);
void e3_reservation_discard(inode_record* inode);
struct e3_trim_range {
    u64 start, length, min_length;
};
int e3_trim(superblock_record* sb, e3_trim_range* range);

// The block map and truncation.
int e3_map_blocks(journal1_handle* h, inode_record* inode, u64 block, u32 max, block_buffer* result, int create);
int e3_block_map_cb(inode_record* inode, u64 block, block_buffer* result, int create);
block_buffer* e3_block_get(journal1_handle* h, inode_record* inode, u64 block, int create, int* err);
block_buffer* e3_block_read(journal1_handle* h, inode_record* inode, u64 block, int create, int* err);
void e3_size_truncate(inode_record* inode);
int e3_truncate_page_tail(inode_record* inode, s64 offset);
void e3_write_failed_truncate(inode_record* inode);
// Gives back the blocks a write mapped ahead and did not reach (with the inode's mutex held,
// no handle open); nothing when there are none.
void e3_ahead_drop(inode_record* inode);
int e3_truncate_allowed(inode_record* inode);
int e3_block_forget(journal1_handle* h, int is_metadata, inode_record* inode, block_buffer* b, u32 block);
// Credits of one truncate transaction: 12 + the inode's blocks, clamped to 2..64.
s32 e3_truncate_credits(inode_record* inode);

// Inode numbers.
inode_record* e3_inode_new(journal1_handle* h, inode_record* dir, const char* name, u16 mode);
void e3_inode_free(journal1_handle* h, inode_record* inode);
block_buffer* e3_inode_bitmap_read(superblock_record* sb, u32 group);
inode_record* e3_orphan_inode_fetch(superblock_record* sb, u32 ino);

// The orphan list: the on-disk chain from the superblock's last-orphan field through the
// inodes' deletion-time words, mirrored by the in-memory list.
int e3_orphan_list_insert(journal1_handle* h, inode_record* inode);
int e3_orphan_list_remove(journal1_handle* h, inode_record* inode);

// Data.
s32 e3_page_credits(inode_record* inode);
// The block-by-block extent report of a file or directory.
int e3_extent_report(inode_record* inode, void* request, u64 start, u64 length);
// Control requests of files and directories: 0, a value written to user memory, or -1, -13,
// -14, -25 and the errors of what they run.
long e3_control_request(open_file* file, u32 command, uptr argument);
int e3_journal_data_flag_switch(inode_record* inode, int on);

// The least forms of attributes and ACLs (their full forms come later).
int e3_acl_init(journal1_handle* h, inode_record* inode, inode_record* dir);
int e3_security_init(journal1_handle* h, inode_record* inode, inode_record* dir, const char* name);
int e3_acl_mode_apply(inode_record* inode);
void e3_xattr_inode_delete(journal1_handle* h, inode_record* inode);

extern const inode_ops e3_file_inode_ops;
extern const inode_ops e3_dir_inode_ops;
extern const inode_ops e3_fast_symlink_inode_ops;
extern const inode_ops e3_symlink_inode_ops;
extern const inode_ops e3_special_inode_ops;
extern const file_ops e3_file_ops;
extern const file_ops e3_dir_ops;
extern const file_mapping_operation_table e3_ordered_ops;
extern const file_mapping_operation_table e3_writeback_ops;
extern const file_mapping_operation_table e3_journalled_ops;

}  // namespace kern
