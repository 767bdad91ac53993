// Start-up of the object layer: the number allocators, the mount hash and the lock groups.
#include "base/init_calls.h"
#include "vfs/files/lock_group.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"
#include "vfs/writeback/backing_device.h"

namespace kern {

int vfs_objects_init() {
    anonymous_devices_init();
    backing_devices_init();
    mount_tables_init();
    mount_lock_group_init();
    file_list_lock_group_init();
    inode_list_lock_group_init();
    return 0;
}
KERN_INIT_CALL(vfs_objects_init);

}  // namespace kern
