#pragma once
// ext4's reports and error policy, and the error record the superblock keeps (count, first
// and last error: time, routine, line, inode, block).
#include "ext4/inode/e4_handle.h"

namespace kern {

constexpr u32 e4_error_report_ticks = 8640000;  // one day at 100 ticks a second

void e4_log_message(superblock_record* sb, const char* level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void e4_fs_warning(superblock_record* sb, const char* where, u32 line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void e4_fs_error(superblock_record* sb, const char* where, u32 line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void e4_inode_error(inode_record* inode, const char* where, u32 line, u64 block, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void e4_file_error(open_file* file, const char* where, u32 line, u64 block, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
// Called and returning with the group's lock held.
void e4_group_locked_error(const char* where, u32 line, superblock_record* sb, u32 group, u32 inode, u64 block,
                           const char* fmt, ...) __attribute__((format(printf, 7, 8)));
void e4_error_std(superblock_record* sb, const char* where, u32 line, int err);
void e4_fs_abort(superblock_record* sb, const char* where, u32 line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void e4_error_policy(superblock_record* sb);
void e4_error_report_timer(superblock_record* sb);

// Records one error in the superblock copy (the caller writes it out).
void e4_error_info_save(superblock_record* sb, const char* where, u32 line);
// Text for an error code; the numbered fallback goes into `buffer` (16 bytes) when one is given.
const char* e4_error_text(superblock_record* sb, int err, char* buffer);

#define E4_FS_ERROR(sb, ...) ::kern::e4_fs_error((sb), __func__, __LINE__, __VA_ARGS__)
#define E4_INODE_ERROR(inode, block, ...) ::kern::e4_inode_error((inode), __func__, __LINE__, (block), __VA_ARGS__)
#define E4_ERROR_STD(sb, err) ::kern::e4_error_std((sb), __func__, __LINE__, (err))
#define E4_FS_WARNING(sb, ...) ::kern::e4_fs_warning((sb), __func__, __LINE__, __VA_ARGS__)

}  // namespace kern
