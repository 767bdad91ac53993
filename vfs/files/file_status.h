#pragma once
// File status: one internal record filled by the file system or generically from the inode,
// converted to the three user layouts (refusing values a layout cannot hold), the read-link
// calls and the byte counters file systems keep as they allocate and free space.
#include "base/types.h"
#include "vfs/block/device_number.h"
#include "irq_time/time/timekeeping.h"

namespace kern {

struct inode_record;
struct mount_record;
struct direntry;

struct kernel_stat_record {
    u64 number;
    u32 device;
    u16 mode;
    u32 links;
    u32 user;
    u32 group;
    u32 special_device;
    s64 size;
    time_spec access_time;
    time_spec modify_time;
    time_spec change_time;
    u32 block_size;
    u64 blocks;
};

constexpr u32 stat_old_size = 32, stat_second_size = 64, stat_large_size = 96;

constexpr u32 at_no_follow = 0x100;
constexpr u32 at_no_automount = 0x800;
constexpr u32 at_empty_path = 0x1000;
constexpr int at_cwd = -100;


void attr_fill(inode_record* inode, kernel_stat_record* record);
int attr_get(mount_record* mount, direntry* entry, kernel_stat_record* record);
int stat_at(int dir_fd, const char* user_name, kernel_stat_record* record, u32 flags);
int stat_follow(const char* user_name, kernel_stat_record* record);
int stat_nofollow(const char* user_name, kernel_stat_record* record);
int stat_descriptor(u32 fd, kernel_stat_record* record);

// The user layouts: 0, -75 when a value does not fit (nothing written) or -14.
int stat_to_user_old(const kernel_stat_record* record, void* user_buffer);
int stat_to_user_second(const kernel_stat_record* record, void* user_buffer);
int stat_to_user_large(const kernel_stat_record* record, void* user_buffer);
// The layouts in kernel memory (what the conversions copy out).
int stat_layout_old(const kernel_stat_record* record, u8 (&out)[stat_old_size]);
int stat_layout_second(const kernel_stat_record* record, u8 (&out)[stat_second_size]);
void stat_layout_large(const kernel_stat_record* record, u8 (&out)[stat_large_size]);
extern s32 stat_old_warnings_left;

int stat_old_call(const char* user_name, void* user_buffer);
int lstat_old_call(const char* user_name, void* user_buffer);
int fstat_old_call(u32 fd, void* user_buffer);
int stat_call(const char* user_name, void* user_buffer);
int lstat_call(const char* user_name, void* user_buffer);
int fstat_call(u32 fd, void* user_buffer);
int stat64_call(const char* user_name, void* user_buffer);
int lstat64_call(const char* user_name, void* user_buffer);
int fstat64_call(u32 fd, void* user_buffer);
int fstatat64_call(int dir_fd, const char* user_name, void* user_buffer, u32 flags);
long readlinkat_call(int dir_fd, const char* user_name, char* user_buffer, int size);
long readlink_call(const char* user_name, char* user_buffer, int size);

// Byte counters: 512-byte blocks and a remainder 0..511. add, sub and get take the inode
// lock; add_locked is for callers that hold it, set takes none.
void inode_bytes_add(inode_record* inode, u64 bytes);
void inode_bytes_add_locked(inode_record* inode, u64 bytes);
void inode_bytes_sub(inode_record* inode, u64 bytes);
u64 inode_bytes_get(inode_record* inode);
void inode_bytes_set(inode_record* inode, u64 bytes);

}  // namespace kern
