#pragma once
// File-system events, as the file-system layer raises them: dispatched to the notification
// groups watching an inode or its mount (vfs/events/notify.h holds the core).
#include "base/types.h"

namespace kern {

constexpr int fs_event_data_none = 0;
constexpr int fs_event_data_path = 1;
constexpr int fs_event_data_inode = 2;

// Event bits of the mask.
constexpr u32 fs_event_opened = 0x20;
constexpr u32 fs_event_created = 0x100;
constexpr u32 fs_event_on_child = 0x08000000;
constexpr u32 fs_event_is_dir = 0x40000000;

struct direntry;
struct path_pair;
struct inode_record;
struct mount_record;
struct superblock_record;
struct open_file;

// Target is the inode; data of the given kind; name and cookie may be null and 0. 0, or the
// first refusal of a permission event.
int fs_event_dispatch(void* target, u32 mask, const void* data, int data_kind, const char* name, u32 cookie);
// An event about an entry to the watchers of its parent directory, with the entry's name; path
// may be null (the entry is then the one given).
int fs_event_parent_notify(const path_pair* path, direntry* entry, u32 mask);
// A fresh cookie pairing a moved-from and a moved-to event.
u32 fs_event_cookie_next();
// An inode or mount going away takes its marks with it.
void fs_event_inode_teardown(inode_record* inode);
void fs_event_mount_teardown(mount_record* mount);
// An inode whose last link went: the delete-self event, then its marks go.
void fs_event_inode_removed(inode_record* inode);
// Recomputes the parent-watched flag of a directory's child entries.
void fs_event_children_flag_update(inode_record* inode);
// Unmount: the unmount event on every watched inode of the superblock, and their marks go.
void notify_superblock_inodes_unmount(superblock_record* sb);
// The events of a read or write of an open file (mask 0x1 or 0x2), and of its last close.
void fs_event_file_access(open_file* file, u32 mask);
void fs_event_file_close(open_file* file);

// Tests: called for every dispatched event when set.
extern void (*fs_event_recorder)(void* target, u32 mask, const char* name, u32 cookie);

}  // namespace kern
