#pragma once
// ext3 extended attributes: an area after the fixed part of a large on-disk inode, and one
// attribute block per inode that inodes with equal attributes share (reference-counted, found
// by content through the metadata block cache, copied before a shared one changes).
//
//   block: [ header 32 | entries (sorted) ... 0 ... | values packed from the end ]
//   inode: [ 128 + extra | magic | entries ... 0 ... | values from the inode's end ]
#include "extfs/ext3/e3_inode.h"
#include "extfs/shared/ext_xattr_io.h"

namespace kern {

constexpr u8 e3_xattr_index_user = ext_xattr_index_user;
constexpr u8 e3_xattr_index_trusted = ext_xattr_index_trusted;
constexpr int e3_xattr_create = ext_xattr_create;
constexpr int e3_xattr_replace = ext_xattr_replace;
constexpr u32 e3_xattr_share_max = 1024;

// The entry hash: the name's bytes as signed values, then the value's words.
u32 e3_xattr_entry_hash(const e4_xattr_entry* e, const u8* value_base);

long e3_xattr_value_get(inode_record* inode, u8 index, const char* name, void* buffer, u32 size);
long e3_xattr_names_list(direntry* entry, char* buffer, u32 size);
int e3_xattr_value_set_in_handle(journal1_handle* h, inode_record* inode, u8 index, const char* name,
                                 const void* value, u32 size, int flags);
int e3_xattr_value_set(inode_record* inode, u8 index, const char* name, const void* value, u32 size, int flags);
void e3_xattr_inode_delete(journal1_handle* h, inode_record* inode);
void e3_xattr_device_purge(superblock_record* sb);
// The attribute-block cache released (also at shutdown, once the type is registered).
void e3_xattr_exit();
int e3_xattr_init();

}  // namespace kern
