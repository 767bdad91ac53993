// File locks without the lock layer: nothing holds a lock or a lease, so nothing conflicts and
// nothing is left to remove at close.
#include "vfs/files/file_lock.h"

namespace kern {

int lease_break(inode_record*, u32) { return 0; }

int mandatory_lock_check(inode_record*) { return 0; }

void lock_posix_remove_on_close(open_file*, descriptor_table*) {}

}  // namespace kern
