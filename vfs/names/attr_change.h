#pragma once
// Attribute changes: one request record and one core that applies the common rules (immutable
// files, set-id bits, time stamps) before the file system stores the change; and bad inodes,
// on which every operation fails.
#include "base/types.h"
#include "irq_time/time/timekeeping.h"

namespace kern {

struct inode_record;
struct direntry;
struct open_file;
struct inode_ops;
struct file_ops;

constexpr u32 attr_mode = 0x1;
constexpr u32 attr_owner = 0x2;
constexpr u32 attr_group = 0x4;
constexpr u32 attr_size = 0x8;
constexpr u32 attr_atime = 0x10;
constexpr u32 attr_mtime = 0x20;
constexpr u32 attr_ctime = 0x40;
constexpr u32 attr_atime_set = 0x80;
constexpr u32 attr_mtime_set = 0x100;
constexpr u32 attr_force = 0x200;
constexpr u32 attr_kill_suid = 0x800;
constexpr u32 attr_kill_sgid = 0x1000;
constexpr u32 attr_kill_priv = 0x4000;
constexpr u32 attr_times_set = 0x10000;

struct attr_change_request {
    u32 valid;
    u16 mode;
    u32 owner;
    u32 group;
    s64 size;
    time_spec access_time, modify_time, change_time;
    open_file* file;
};

int attr_change_allowed(inode_record* inode, attr_change_request* request);
void attr_copy_to_inode(inode_record* inode, const attr_change_request* request);
int attr_change_notify(direntry* entry, attr_change_request* request);

extern const inode_ops bad_inode_ops;
extern const file_ops bad_file_ops;
void bad_inode_make(inode_record* inode);
bool bad_inode_test(const inode_record* inode);
void inode_get_failed(inode_record* inode);

// The events a change would send (tests read them; the notification layer comes later).
u32 attr_change_event_mask(const attr_change_request* request, bool directory);

}  // namespace kern
