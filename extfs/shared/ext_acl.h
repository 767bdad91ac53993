#pragma once
// Access-control lists of the journalled formats: the volume's compact form (version 1;
// 4-byte entries for the tags without an id, 8-byte ones for named users and groups) stored
// as attributes of index 2 (access) and 3 (default), the lists cached on the inode, the
// handlers that speak the version-2 wire form, inheritance at creation and the update after
// a mode change. The file system's part comes through its ext_xattr_fs_ops.
#include "extfs/shared/ext_xattr_handlers.h"
#include "extfs/shared/posix_acl.h"

namespace kern {

// The size of the volume's form of a list of `count` entries.
u32 ext_acl_disk_size(u32 count);
// The list of the volume's form: a list, null for none, or -22, -12.
pacl_record* ext_acl_from_disk(const void* value, u32 size);
// Its size (a null buffer asks for it), or -34, -22.
int ext_acl_to_disk(const pacl_record* acl, void* buffer, u32 size);

// The inode's list of the type (referenced), null for none (or the option off), or an error.
pacl_record* ext_acl_get(inode_record* inode, u32 type);
// Stores the list (null removes it) in the transaction `h`; an access list the mode says all
// of is dropped and the mode set from it.
int ext_acl_set(void* h, inode_record* inode, u32 type, pacl_record* acl);
// A new inode's lists and mode from its directory's default list (the umask without one).
int ext_acl_init(void* h, inode_record* inode, inode_record* dir);
// The access list rewritten after a mode change.
int ext_acl_mode_apply(inode_record* inode);
// The path walk's list of the type (0x8000), referenced, null or an error.
void* ext_acl_list_get(inode_record* inode, int type);

}  // namespace kern
