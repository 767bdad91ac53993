#pragma once
// Extended-attribute calls: get, set, list and remove named values of an inode, each by path
// (following a final link or not) and by descriptor; the common layer checks names, sizes
// and the rules of each name prefix, and the file system's inode operations store the values.
#include "base/types.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

struct direntry;
struct inode_record;

constexpr u32 xattr_name_max = 255, xattr_size_max = 65536;
constexpr int xattr_create = 0x1, xattr_replace = 0x2;

int xattr_set_call(const char* user_path, const char* user_name, const void* user_value, u32 size, int flags);
int xattr_set_nofollow_call(const char* user_path, const char* user_name, const void* user_value, u32 size, int flags);
int xattr_set_fd_call(int fd, const char* user_name, const void* user_value, u32 size, int flags);
long xattr_get_call(const char* user_path, const char* user_name, void* user_buffer, u32 size);
long xattr_get_nofollow_call(const char* user_path, const char* user_name, void* user_buffer, u32 size);
long xattr_get_fd_call(int fd, const char* user_name, void* user_buffer, u32 size);
long xattr_list_call(const char* user_path, char* user_buffer, u32 size);
long xattr_list_nofollow_call(const char* user_path, char* user_buffer, u32 size);
long xattr_list_fd_call(int fd, char* user_buffer, u32 size);
int xattr_remove_call(const char* user_path, const char* user_name);
int xattr_remove_nofollow_call(const char* user_path, const char* user_name);
int xattr_remove_fd_call(int fd, const char* user_name);

// The calls' core on a name entry, with the caller's user-space arguments.
int xattr_set_user(direntry* entry, const char* user_name, const void* user_value, u32 size, int flags);
long xattr_get_user(direntry* entry, const char* user_name, void* user_buffer, u32 size);
long xattr_list_user(direntry* entry, char* user_buffer, u32 size);
int xattr_remove_user(direntry* entry, const char* user_name);

// The same on kernel memory.
int xattr_set(direntry* entry, const char* name, const void* value, u32 size, int flags);
int xattr_set_noperm(direntry* entry, const char* name, const void* value, u32 size, int flags);
long xattr_security_get(inode_record* inode, const char* name, void* buffer, u32 size);
long xattr_get(direntry* entry, const char* name, void* buffer, u32 size);
long xattr_list(direntry* entry, char* buffer, u32 size);
int xattr_remove(direntry* entry, const char* name);

// A value read into the caller's buffer of `size` bytes, or into a zeroed one of the value's
// length + 1 that replaces it (stored back through `buffer`) when it is absent or too small:
// the value's length, or the error (-95 without a get routine, -12).
long xattr_get_alloc(direntry* entry, const char* name, char** buffer, u32 size, allocation_flags flags);
// 0 when the attribute holds exactly `size` bytes equal to `value`, -22 when it differs, else
// the error of reading it.
int xattr_compare(direntry* entry, const char* name, const void* value, u32 size, allocation_flags flags);

// The rules of the name's prefix for reading (mask 4) or writing (mask 2): 0 or the error.
int xattr_prefix_permission(inode_record* inode, const char* name, int mask);

}  // namespace kern
