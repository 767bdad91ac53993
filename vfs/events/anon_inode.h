#pragma once
// Files without a name in any file system (event counters, timer and signal descriptors,
// event-poll instances): they share one inode of an internal file system and differ only in
// their operation table and private data.
#include "base/types.h"

namespace kern {

struct open_file;
struct file_ops;

constexpr u32 anon_inode_fs_magic = 0x09041934;
constexpr u32 anon_flag_cloexec = 0x80000;
constexpr u32 anon_flag_nonblock = 0x800;

// A new open file, or -19 (no internal file system), -2 (the table's module is going away),
// -12 (no directory entry), -23 (no open-file record).
open_file* anonymous_file_create(const char* name, const file_ops* ops, void* private_data, u32 flags);
// Reserves a descriptor (close-on-exec from the flags), creates the file and installs it.
int anonymous_fd_create(const char* name, const file_ops* ops, void* private_data, u32 flags);

// Host tests start with fresh mount tables: forget the last mount (and drop it on release).
void anon_inode_fs_init();
void anon_inode_fs_release();

}  // namespace kern
