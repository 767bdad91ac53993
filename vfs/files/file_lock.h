#pragma once
// File locks: byte-range (POSIX) locks, whole-file locks and leases, as the open, close and
// truncation paths reach them. Until the lock layer exists no lock or lease is ever kept, so
// every check allows and there is nothing to remove (vfs/files/file_lock_least.cpp).
#include "base/types.h"

namespace kern {

struct descriptor_table;
struct inode_record;
struct open_file;

// Breaks conflicting leases before an open (mode: the open flags) or a truncation (1); 0 or an
// error.
int lease_break(inode_record* inode, u32 mode);
// 0, or -11 when a byte-range lock of a descriptor table other than the caller's is held on the
// inode (shared mappings and size changes under mandatory locking).
int mandatory_lock_check(inode_record* inode);
// Removes the byte-range locks that the table holds on a closing file.
void lock_posix_remove_on_close(open_file* file, descriptor_table* table);

}  // namespace kern
