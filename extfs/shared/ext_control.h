#pragma once
// What the control requests of the journalled ext file systems share: the command words,
// reading and writing the caller's 32-bit argument, which inode flags each inode type may
// hold, the rights a flags change needs, and the brackets of the flags and generation changes.
#include "base/types.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "extfs/shared/ext_disk.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/inode.h"

namespace kern {

constexpr u32 ext_cmd_get_flags = 0x80046601, ext_cmd_set_flags = 0x40046602;
constexpr u32 ext_cmd_get_version = 0x80046603, ext_cmd_get_version_old = 0x80047601;
constexpr u32 ext_cmd_set_version = 0x40046604, ext_cmd_set_version_old = 0x40047602;
constexpr u32 ext_cmd_group_extend = 0x40046607;
constexpr u32 ext_cmd_trim = 0xC0185879;

constexpr int ext_cap_immutable_flags = 9;
constexpr u32 ext_iflag_no_quota = 0x1000000;

inline int ext_user_u32_read(uptr arg, u32* v) {
    return copy_from_user_space(v, reinterpret_cast<const void*>(arg), 4) ? -efault : 0;
}
inline int ext_user_u32_write(uptr arg, u32 v) { return user_write_4(reinterpret_cast<void*>(arg), v) ? -efault : 0; }
inline int ext_user_read(uptr arg, void* to, u32 size) {
    return copy_from_user_space(to, reinterpret_cast<const void*>(arg), size) ? -efault : 0;
}
inline int ext_user_write(uptr arg, const void* from, u32 size) {
    return copy_to_user_space(reinterpret_cast<void*>(arg), from, size) ? -efault : 0;
}

// Regular files hold no directory flags (synchronous directory, top of a hierarchy); inodes
// that are neither files nor directories keep no-dump and no-atime alone.
inline u32 ext_flags_for_type(u16 mode, u32 flags) {
    if (mode_is_regular(mode))
        return flags & ~(ext_iflag_dir_sync | ext_iflag_top_dir);
    if (!mode_is_dir(mode))
        return flags & 0xC0;
    return flags;
}

// Whether the caller may change `old` into `requested`: 0 or -1. Quota files are never
// changed here; immutable and append-only need their own capability, the journal-data flag
// the resource one.
inline int ext_flags_change_allowed(u32 old, u32 requested) {
    if (old & ext_iflag_no_quota)
        return -eperm;
    if (((requested ^ old) & (ext_iflag_append | ext_iflag_immutable)) && !capability_check(ext_cap_immutable_flags))
        return -eperm;
    if (((requested ^ old) & ext_iflag_journal_data) && !capability_check(capability_sys_resource))
        return -eperm;
    return 0;
}

// A flags change by the owner or a privileged caller (else -13): the requested word read and cut
// to what the inode's type may hold, then `change(requested)` run with the mount writable and
// the inode's mutex held.
template <typename F>
long ext_flags_set(open_file* file, inode_record* inode, uptr argument, F change) {
    if (!inode_owner_or_privileged(inode))
        return -eacces;
    u32 flags = 0;
    if (int err = ext_user_u32_read(argument, &flags))
        return err;
    if (int err = mount_write_begin(file->path.mount))
        return err;
    flags = ext_flags_for_type(inode->mode, flags);
    mutex_acquire(&inode->mutex);
    int err = change(flags);
    mutex_release(&inode->mutex);
    mount_write_end(file->path.mount);
    return err;
}

// A generation change by the owner or a privileged caller (else -1): `update(generation)`, the
// volume's inode update, runs with the mount writable and the inode's mutex held.
template <typename F>
long ext_version_set(open_file* file, inode_record* inode, uptr argument, F update) {
    if (!inode_owner_or_privileged(inode))
        return -eperm;
    if (int err = mount_write_begin(file->path.mount))
        return err;
    u32 generation = 0;
    int err = ext_user_u32_read(argument, &generation);
    if (!err) {
        mutex_acquire(&inode->mutex);
        err = update(generation);
        mutex_release(&inode->mutex);
    }
    mount_write_end(file->path.mount);
    return err;
}

}  // namespace kern
