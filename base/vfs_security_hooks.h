#pragma once
// The security layer's hooks on file-system objects. This system's one policy keeps no labels
// on inodes, entries, superblocks or files, so every hook allows and stores nothing.
#include "base/types.h"

namespace kern {

struct inode_record;
struct direntry;
struct superblock_record;
struct open_file;
struct attr_change_request;
struct mount_record;
struct path_pair;

inline int sechook_inode_alloc(inode_record*) { return 0; }
inline void sechook_inode_free(inode_record*) {}
inline void sechook_direntry_instantiate(direntry*, inode_record*) {}
inline int sechook_superblock_alloc(superblock_record*) { return 0; }
inline void sechook_superblock_free(superblock_record*) {}
inline int sechook_mount_data_copy(const void*, void*) { return 0; }
inline int sechook_superblock_mounted(superblock_record*, u32, void*) { return 0; }
inline int sechook_inode_setattr(direntry*, attr_change_request*) { return 0; }
inline int sechook_privilege_strip_needed(direntry*) { return 0; }
inline int sechook_privilege_strip(direntry*) { return 0; }
inline int sechook_file_alloc(open_file*) { return 0; }
inline void sechook_file_free(open_file*) {}
inline int sechook_remount(superblock_record*, void*) { return 0; }
inline int sechook_umount(mount_record*, int) { return 0; }

// Path lookup, opening and status.
struct credentials;
inline int sechook_inode_permission(inode_record*, int) { return 0; }
inline int sechook_follow_link(direntry*, void*) { return 0; }
inline int sechook_file_open(open_file*, const credentials*) { return 0; }
inline int sechook_file_permission(open_file*, int) { return 0; }
inline int sechook_inode_getattr(mount_record*, direntry*) { return 0; }
inline int sechook_inode_readlink(direntry*) { return 0; }
inline int sechook_inode_create(inode_record*, direntry*, u16) { return 0; }
inline int sechook_mount(const char*, const path_pair*, const char*, u32, void*) { return 0; }
inline int sechook_pivot_root(const path_pair*, const path_pair*) { return 0; }

// Device access groups: none are kept, so every device node may be opened with any mask.
inline int device_access_check(inode_record*, int) { return 0; }

}  // namespace kern
