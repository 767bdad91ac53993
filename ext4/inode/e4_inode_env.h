#pragma once
// What the inode, map, truncate and orphan code needs of the volume and its journal, in one
// place: the device geometry, the data-space check, reports, block allocation and freeing,
// and the journal's handle and buffer calls (which act directly on the buffer without a
// journal).
#include "base/types.h"
#include "ext4/journal2/journal2.h"

namespace kern {

struct block_buffer;
struct block_device_record;
struct inode_record;


struct e4_fs_geometry {
    block_device_record* device;
    u32 block_size;
    u32 block_bits;
};
e4_fs_geometry e4_env_geometry(inode_record* inode);

// Freeing flags.
constexpr u32 e4_free_metadata = 0x1;   // blocks of pointers or tree nodes
constexpr u32 e4_free_forget = 0x2;     // drop (or revoke) any cached buffer of the blocks
constexpr u32 e4_free_validated = 0x4;  // the range was checked already

bool e4_env_data_range_valid(inode_record* inode, u64 first, u32 count);
// 0 when every nonzero number of blocks[0 .. count) is data space, else -5 after a report.
int e4_env_blockref_check(inode_record* inode, const char* function, const u32* blocks, u32 count);
void e4_env_inode_error(inode_record* inode, const char* function, u64 block, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void e4_env_error_std(inode_record* inode, const char* function, int err);
void e4_env_warning(inode_record* inode, const char* function, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

bool e4_env_bigalloc(inode_record* inode);
bool e4_env_has_extents_feature(inode_record* inode);
bool e4_env_has_journal(inode_record* inode);
s64 e4_env_max_bitmap_size(inode_record* inode);
u64 e4_env_inode_goal(inode_record* inode);
void e4_env_prealloc_discard(inode_record* inode);

// Blocks, charged to the inode's block count: the first, *count set to how many (at least 1);
// 0 with *err set on failure.
u64 e4_env_meta_blocks_new(journal2_handle* h, inode_record* inode, u64 goal, u32* count, int* err);
u64 e4_env_data_blocks_new(journal2_handle* h, inode_record* inode, u64 goal, u32 logical, u32* count, int* err);
// The nearest mapped blocks either side of a new data run (physical 0: none there): the
// allocator keeps its window clear of them and tries to continue right after the left one.
struct e4_env_neighbours {
    u32 left_logical, right_logical;
    u64 left_physical, right_physical;
};
u64 e4_env_data_blocks_near(journal2_handle* h, inode_record* inode, u64 goal, u32 logical,
                            const e4_env_neighbours* near, u32* count, int* err);
// 0, or the free's error (nothing freed: the range failed its checks).
int e4_env_blocks_free(journal2_handle* h, inode_record* inode, u64 block, u32 count, u32 flags);

// Handles: a real handle, or a no-journal placeholder.
journal2_handle* e4_env_handle_start(inode_record* inode, s32 credits);
int e4_env_handle_stop(journal2_handle* h, const char* function);
bool e4_env_real_handle(journal2_handle* h);
s32 e4_env_handle_credits(journal2_handle* h);
int e4_env_handle_extend(journal2_handle* h, s32 credits);  // 0 extended, else not
int e4_env_handle_restart(journal2_handle* h, s32 credits);
bool e4_env_handle_aborted(journal2_handle* h);
void e4_env_handle_sync(journal2_handle* h);
u32 e4_env_handle_tid(journal2_handle* h, u32 fallback);
// The newest transaction that may hold the just-read inode's changes (0 without a journal).
u32 e4_env_current_tid(inode_record* inode);

int e4_env_write_access(journal2_handle* h, block_buffer* b);
int e4_env_create_access(journal2_handle* h, block_buffer* b);
int e4_env_dirty_metadata(journal2_handle* h, inode_record* inode, block_buffer* b);
int e4_env_dirty_super(journal2_handle* h, inode_record* inode);
bool e4_env_buffer_tracked(block_buffer* b);

// Ordered data past `size` written out before the size shrinks; a transaction waited for.
int e4_env_ordered_truncate(inode_record* inode, s64 size);
void e4_env_commit_wait(inode_record* inode, u32 tid);
// The on-disk inode freed (its bitmap bit and counts) inside the handle.
void e4_env_inode_free(journal2_handle* h, inode_record* inode);

}  // namespace kern
