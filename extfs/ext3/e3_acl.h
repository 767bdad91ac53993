#pragma once
// ext3 access-control lists (see e3_acl.cpp): the volume's form, the inode's cached lists.
#include "extfs/ext3/e3_inode.h"
#include "extfs/posix_acl.h"

namespace kern {

struct xattr_handler;
extern const xattr_handler e3_acl_access_handler;
extern const xattr_handler e3_acl_default_handler;

constexpr u32 e3_acl_type_access = 0x8000;
constexpr u32 e3_acl_type_default = 0x4000;

// The size of the volume's form of a list of `count` entries.
u32 e3_acl_disk_size(u32 count);
// The list of the volume's form: a list, null for none, or -22, -12.
pacl_record* e3_acl_from_disk(const void* value, u32 size);
// Its size (a null buffer asks for it), or -34, -22.
int e3_acl_to_disk(const pacl_record* acl, void* buffer, u32 size);
pacl_record* e3_acl_get(inode_record* inode, u32 type);
int e3_acl_set(journal1_handle* h, inode_record* inode, u32 type, pacl_record* acl);
// The path walk's list of the type (0x8000), referenced, null or an error.
void* e3_acl_list_get(inode_record* inode, int type);

}  // namespace kern
