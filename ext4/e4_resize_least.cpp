// Growing a mounted volume and moving extents between files are not built yet: every entry
// answers that the request is not supported here.
#include "base/types.h"
#include "ext4/e4_defrag.h"
#include "ext4/e4_resize.h"

namespace kern {

int e4_resize_start(superblock_record*) { return -enotty; }
void e4_resize_finish(superblock_record*) {}
int e4_resize_group_extend(superblock_record*, e4_disk_superblock*, u64) { return -enotty; }
int e4_resize_group_add(superblock_record*, e4_new_group*) { return -enotty; }
int e4_resize_to_size(superblock_record*, u64) { return -enotty; }
int e4_defrag_move(open_file*, open_file*, u64, u64, u64, u64*) { return -enotty; }

}  // namespace kern
