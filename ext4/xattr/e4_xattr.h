#pragma once
// ext4 extended attributes: the area after an inode's extra fields and one attribute block per
// inode, shared by inodes with equal attributes (up to 1023 holders, found by content through
// the metadata block cache, copied before a shared one changes); growing an inode's extra
// fields moves attributes out of the way. The byte layouts are the shared ext_xattr_area's.
#include "base/types.h"
#include "ext4/journal2/journal2.h"
#include "extfs/shared/ext_xattr_io.h"

namespace kern {

struct direntry;
struct inode_record;
struct superblock_record;
struct pacl_record;
struct e4_disk_inode;

constexpr u8 e4_xattr_index_user = ext_xattr_index_user;
constexpr u8 e4_xattr_index_trusted = ext_xattr_index_trusted;
constexpr int e4_xattr_create = ext_xattr_create;
constexpr int e4_xattr_replace = ext_xattr_replace;
constexpr u32 e4_xattr_share_max = 1023;  // holders of one block; a block with as many is not shared

// The value's size (copied when `buffer` is given): -61 absent, -34 buffer too small, -5 corrupt,
// -22 no name.
long e4_xattr_value_get(inode_record* inode, u8 index, const char* name, void* buffer, u32 size);
// The prefixed, zero-ended names (their total length without a buffer): -34, -5.
long e4_xattr_names_list(direntry* entry, char* buffer, u32 size);
// Sets (value) or removes (null value); flags e4_xattr_create / e4_xattr_replace.
int e4_xattr_value_set_in_handle(journal2_handle* h, inode_record* inode, u8 index, const char* name,
                                 const void* value, u32 size, int flags);
int e4_xattr_value_set(inode_record* inode, u8 index, const char* name, const void* value, u32 size, int flags);
// An inode being freed lets go of its attribute block.
void e4_xattr_inode_delete(journal2_handle* h, inode_record* inode);
// Grows the extra fields of the on-disk inode `raw` (held for writing in `h`) to `wanted`,
// moving in-inode attributes to the block when they are in the way: 0, -1 (no room), -5, -12.
int e4_xattr_isize_expand(inode_record* inode, u32 wanted, e4_disk_inode* raw, journal2_handle* h);
void e4_xattr_device_purge(superblock_record* sb);
// The attribute-block cache released (also at shutdown, once the type is registered).
void e4_xattr_exit();
int e4_xattr_init();

// The shared access-list set (ext_acl_set) in a transaction of its own, retried on -28.
int e4_acl_transact(inode_record* inode, u32 type, pacl_record* acl);

// What the superblock's handler list points at.
extern const ext_xattr_table e4_xattr_table;

}  // namespace kern
