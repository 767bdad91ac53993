#pragma once
// The attribute calls' flow both journalled formats share: a value looked up in the inode's
// area and then its block, the names of both listed, and where a set or removal goes (the
// inode's area first, the block when the value does not fit, the old place cleared). The file
// system lends the reading, locking and storing through an ext_xattr_io table.
#include "extfs/shared/ext_xattr_handlers.h"

namespace kern {

struct ext_xattr_io {
    // The live in-inode area of the inode's on-disk copy: 0 with *a (size 0 when there is none)
    // and *held the buffer to release (or null), or an error.
    int (*inode_area_read)(inode_record* inode, ext_xattr_area* a, block_buffer** held);
    // The inode's attribute block, read and checked (null with *err 0 when it has none).
    block_buffer* (*block_read)(inode_record* inode, int* err);
    void (*damaged_area_report)(inode_record* inode);
    void (*lock_shared)(inode_record* inode);
    void (*unlock_shared)(inode_record* inode);
    ext_xattr_cache* cache;
    block_device_record* (*device)(inode_record* inode);
    u32 share_max;  // holders of one block; a block with as many is not shared
    // A block number found in the cache, read (and reported when it cannot be), or null.
    block_buffer* (*cached_read)(inode_record* inode, u64 block);
    u64 (*block_get)(inode_record* inode);  // the inode's attribute block
    void (*block_set)(inode_record* inode, u64 block);
    // Block changes in the caller's transaction `h`.
    int (*write_access)(void* h, block_buffer* b);
    int (*metadata_dirty)(void* h, inode_record* inode, block_buffer* b);
    void (*access_drop)(void* h, block_buffer* b);  // taken for writing, left unchanged
    // A new block holding `copy`, cached, or 0 with *err.
    u64 (*block_new)(void* h, inode_record* inode, const u8* copy, int* err);
    void (*block_free)(void* h, inode_record* inode, block_buffer* b);  // its last holder went
    void (*hold_moved)(void* h, inode_record* inode);                   // null: nothing to do
    void (*sync_if_needed)(void* h, inode_record* inode);
    void (*error)(inode_record* inode, int err);
    void (*damaged_block_report)(inode_record* inode, u64 block);
};

// The value's size (copied when `buffer` is given): -61 absent, -34 buffer too small, -5
// damaged, -22 no name.
long ext_xattr_get(const ext_xattr_io* io, inode_record* inode, u8 index, const char* name, void* buffer, u32 size);
// The prefixed, zero-ended names (their total length without a buffer): -34, -5.
long ext_xattr_list(const ext_xattr_io* io, direntry* d, char* buffer, u32 size);
// The name's length, or -22 (none), -34 (over 255 bytes).
long ext_xattr_name_check(const char* name);

// Stores the change in the inode's attribute block: in place when the inode alone holds it,
// else on a copy that is shared with an equal block or written to a new one. 0, -28, -5, -12.
int ext_xattr_block_store(const ext_xattr_io* io, void* h, inode_record* inode, u8 index, const char* name, u32 len,
                          const void* value, u32 size);
// Lets go of the inode's hold on the block: freed with its last holder.
void ext_xattr_block_release(const ext_xattr_io* io, void* h, inode_record* inode, block_buffer* b);
// The block's share of the inode's 512-byte units changed by `blocks`.
void ext_xattr_charge(inode_record* inode, s64 blocks);

// Where a set or removal goes, given where the name is now (`in_inode`, `in_block`): the
// inode's area first, the block when it does not fit there (then the inode's copy removed),
// the block's copy removed after the inode took the value. `area_set` edits the inode area,
// `block_store` the block (in the caller's transaction). -61, -17 by the flags.
struct ext_xattr_place {
    int (*area_set)(ext_xattr_area& a, u8 index, const char* name, u32 len, const void* value, u32 size,
                    inode_record* inode);
    int (*block_store)(void* h, inode_record* inode, u8 index, const char* name, u32 len, const void* value,
                       u32 size);
};
constexpr int ext_xattr_create = 1;
constexpr int ext_xattr_replace = 2;
// 1: nothing to do (removing an absent name), else 0 or the error.
int ext_xattr_place_value(const ext_xattr_place* p, void* h, inode_record* inode, ext_xattr_area& a, bool in_inode,
                          bool in_block, u8 index, const char* name, u32 len, const void* value, u32 size, int flags);

}  // namespace kern
