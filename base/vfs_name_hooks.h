#pragma once
// The security layer's hooks on name changes, control requests and statistics, and the check
// on device numbers of new nodes. This system's one policy keeps no labels: every hook allows.
#include "base/types.h"

namespace kern {

struct inode_record;
struct direntry;
struct open_file;

inline int sechook_inode_mkdir(inode_record*, direntry*, u16) { return 0; }
inline int sechook_inode_mknod(inode_record*, direntry*, u16, u32) { return 0; }
inline int sechook_inode_symlink(inode_record*, direntry*, const char*) { return 0; }
inline int sechook_inode_link(direntry*, inode_record*, direntry*) { return 0; }
inline int sechook_inode_unlink(inode_record*, direntry*) { return 0; }
inline int sechook_inode_rmdir(inode_record*, direntry*) { return 0; }
inline int sechook_inode_rename(inode_record*, direntry*, inode_record*, direntry*) { return 0; }
inline int sechook_file_ioctl(open_file*, u32, uptr) { return 0; }
inline int sechook_statfs(direntry*) { return 0; }
// Device numbers a new node may carry: every number is allowed.
inline int device_mknod_check(u16, u32) { return 0; }

}  // namespace kern
