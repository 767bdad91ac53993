#pragma once
// File attribute calls: truncation, preallocation, access with the real identity, current and
// root directory changes, mode and owner changes, and the terminal hang-up; the file-time and
// statistics calls.
#include "base/types.h"

namespace kern {

struct direntry;
struct path_pair;
struct time_spec;

int truncate_by_path(const char* user_name, s64 length);
int ftruncate_core(int fd, s64 length, int small);
long truncate_call(const char* name, s32 length);
long truncate64_call(const char* name, u32 low, u32 high);
long ftruncate_call(int fd, s32 length);
long ftruncate64_call(int fd, u32 low, u32 high);
long space_allocate_call(int fd, int mode, u32 off_lo, u32 off_hi, u32 len_lo, u32 len_hi);
long faccessat_call(int dfd, const char* name, int mode);
long access_call(const char* name, int mode);
long chdir_call(const char* name);
long fchdir_call(int fd);
long chroot_call(const char* name);
int file_mode_change(const path_pair* path, u16 mode);
long fchmod_call(int fd, u16 mode);
long fchmodat_call(int dfd, const char* name, u16 mode);
long chmod_call(const char* name, u16 mode);
int owner_change_common(direntry* entry, u32 user, u32 group);
long chown_call(const char* name, u32 user, u32 group);
long lchown_call(const char* name, u32 user, u32 group);
long fchownat_call(int dfd, const char* name, u32 user, u32 group, u32 flags);
long fchown_call(int fd, u32 user, u32 group);
long terminal_hangup_call();
// The terminal layer's hang-up of the caller's controlling terminal (none exists: returns).
void terminal_hangup_self();

// File times: a seconds/nanoseconds pair per time; the now and omit markers.
constexpr s32 utime_now = 0x3fffffff;
constexpr s32 utime_omit = 0x3ffffffe;
struct user_timespec {
    s32 seconds;
    s32 nanoseconds;
};
int file_times_set(const path_pair* path, const user_timespec* times);
int file_times_at(int dfd, const char* user_name, const user_timespec* times, u32 flags);
long utime_call(const char* name, const s32* user_times);
long utimes_call(const char* name, const s32* user_times);
long utimes_at_call(int dfd, const char* name, const s32* user_times);
long utimensat_call(int dfd, const char* name, const s32* user_times, u32 flags);

// Statistics calls.
long statfs_call(const char* name, void* user_record);
long statfs_large_call(const char* name, u32 size, void* user_record);
long fstatfs_call(int fd, void* user_record);
long fstatfs_large_call(int fd, u32 size, void* user_record);
long device_statistics_old_call(u32 device, void* user_record);

}  // namespace kern
