#pragma once
// Access-control lists of in-memory inodes (file systems that keep their inodes only in memory
// and set the superblock's POSIX-ACL flag): the lists live only in the inode's two list
// pointers (null when none; never the not-looked-up value), reached through the attribute
// handlers of "system.posix_acl_access" and "system.posix_acl_default".
#include "base/types.h"

namespace kern {

struct direntry;
struct inode_record;
struct xattr_handler;

constexpr u32 memfs_acl_access = 0x8000;
constexpr u32 memfs_acl_default = 0x4000;

long memfs_acl_names(direntry* entry, char* buffer, u32 size, const char* name, u32 name_length, u32 type);
long memfs_acl_fetch(direntry* entry, const char* name, void* buffer, u32 size, u32 type);
int memfs_acl_store(direntry* entry, const char* name, const void* value, u32 size, int flags, u32 type);
// A new inode's lists from its directory's default list (or the creation mask without one).
int memfs_acl_inherit(inode_record* inode, inode_record* dir);
// The access list after a mode change.
int memfs_acl_mode_apply(inode_record* inode);
// Drops both lists of an inode that goes.
void memfs_acl_forget(inode_record* inode);

extern const xattr_handler memfs_acl_access_handler;
extern const xattr_handler memfs_acl_default_handler;
extern const xattr_handler* const memfs_acl_xattr_handlers[];

}  // namespace kern
