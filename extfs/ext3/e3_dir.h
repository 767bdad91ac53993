#pragma once
// ext3 directories: the shared directory code (extfs/shared/ext_dir.h) on ext3's block reads, journal
// wrappers and reports.
#include "extfs/ext3/e3_inode.h"
#include "extfs/shared/ext_dir.h"

namespace kern {

// The volume's directory record, filled at mount.
inline const ext_dir_volume* e3_dirs(inode_record* dir) { return &e3_sb(dir->sb)->dir_volume; }
void e3_dir_volume_init(e3_fs_info* fs);

int e3_dir_entries_read(open_file* file, void* context, dir_fill_fn fill);
s64 e3_dir_seek(open_file* file, s64 offset, int whence);

}  // namespace kern
