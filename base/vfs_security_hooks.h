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
struct text_iterator;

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
// Appends the security layer's mount options of a superblock to a mount listing: none here.
inline int sechook_sb_show_options(text_iterator*, superblock_record*) { return 0; }

// Path lookup, opening and status.
struct credentials;
inline int sechook_inode_permission(inode_record*, int) { return 0; }
inline int sechook_follow_link(direntry*, void*) { return 0; }
inline int sechook_file_open(open_file*, const credentials*) { return 0; }
inline int sechook_file_permission(open_file*, int) { return 0; }
inline int sechook_file_lock(open_file*, int) { return 0; }
inline int sechook_inode_getattr(mount_record*, direntry*) { return 0; }
inline int sechook_inode_readlink(direntry*) { return 0; }
inline int sechook_inode_create(inode_record*, direntry*, u16) { return 0; }
inline int sechook_mount(const char*, const path_pair*, const char*, u32, void*) { return 0; }
inline int sechook_pivot_root(const path_pair*, const path_pair*) { return 0; }

// Descriptor control and I/O signals: the file-control call, setting a file's owner, and an
// I/O signal to one task of that owner. This system's policy allows all three; a further policy
// may be stacked on them through the table below (null: none). The signal hook runs with the
// owner's lock held for reading, possibly in an interrupt handler: it must not sleep.
struct task_record;
struct open_file_owner;
struct file_control_hooks_record {
    int (*file_fcntl)(open_file* file, u32 command, uptr argument);
    int (*file_set_owner)(open_file* file);
    int (*file_sigio)(task_record* task, open_file_owner* owner, int signal);
};
extern const file_control_hooks_record* file_control_hooks;
inline int sechook_file_fcntl(open_file* file, u32 command, uptr argument) {
    const file_control_hooks_record* h = __atomic_load_n(&file_control_hooks, __ATOMIC_ACQUIRE);
    return h ? h->file_fcntl(file, command, argument) : 0;
}
inline int sechook_file_set_owner(open_file* file) {
    const file_control_hooks_record* h = __atomic_load_n(&file_control_hooks, __ATOMIC_ACQUIRE);
    return h ? h->file_set_owner(file) : 0;
}
inline int sechook_file_sigio(task_record* task, open_file_owner* owner, int signal) {
    const file_control_hooks_record* h = __atomic_load_n(&file_control_hooks, __ATOMIC_ACQUIRE);
    return h ? h->file_sigio(task, owner, signal) : 0;
}

// Extended attributes. No security module keeps names of its own: asking it for one gives -95.
// Setting or removing a security-prefixed name needs capability 21; everything else is allowed.
int sechook_inode_setxattr(direntry* entry, const char* name, const void* value, u32 size, int flags);
int sechook_inode_removexattr(direntry* entry, const char* name);
inline void sechook_inode_post_setxattr(direntry*, const char*, const void*, u32, int) {}
inline int sechook_inode_getxattr(direntry*, const char*) { return 0; }
inline int sechook_inode_listxattr(direntry*) { return 0; }
inline long sechook_getsecurity(inode_record*, const char*, void*, u32) { return -95; }
inline int sechook_setsecurity(inode_record*, const char*, const void*, u32, int) { return -95; }
inline long sechook_listsecurity(inode_record*, char*, u32) { return 0; }

// Device access groups: none are kept, so every device node may be opened with any mask.
inline int device_access_check(inode_record*, int) { return 0; }

}  // namespace kern
