#pragma once
// Access lists in the array form network file services exchange: a count word, then an XDR
// array of (type, id, permission) elements; at most 1024 elements either way.
#include "base/lib/xdr_buf.h"
#include "extfs/shared/posix_acl.h"

namespace kern {

struct inode_record;

constexpr u32 netacl_max_entries = 1024;
constexpr u32 netacl_default_flag = 0x1000;

// Bytes written (8 + 12 x elements), or -22.
int netacl_encode(xdr_buf* buf, u32 offset, inode_record* inode, const pacl_record* acl, bool entries,
                  u32 type_flag);
// Bytes consumed (8 + 12 x elements), -22, -12 or the buffer's error. With `acl` the sorted
// list (a 4-entry list whose mask equals the owning group loses the mask).
int netacl_decode(const xdr_buf* buf, u32 offset, u32* count, pacl_record** acl);

}  // namespace kern
