// The least form of ext3's online growth, until its full form comes: growth is refused.
#include "base/log.h"
#include "core/process/task_record.h"
#include "extfs/ext3/e3_inode.h"
#include "extfs/ext3/e3_mount.h"
#include "vfs/objects/fs_context.h"

namespace kern {

int e3_resize_group_extend(superblock_record* sb, e4_disk_superblock* d, u32 new_blocks_count) {
    if (new_blocks_count <= d->blocks_count_lo)
        return 0;
    e2_log_message(&e3_sb(sb)->e2, KERN_ERR, "online resize is not available");
    return -einval;
}

}  // namespace kern
