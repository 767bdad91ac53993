#pragma once
// Access notification: a privileged listener marks inodes or whole mounts and reads 24-byte
// records, each with a descriptor of the accessed file opened for the reader.
#include "base/types.h"
#include "vfs/events/notify.h"

namespace kern {

struct file_ops;

constexpr u32 access_record_size = 24;
constexpr s32 access_max_listeners = 128;
constexpr u32 access_max_queued = 16384;
constexpr s32 access_max_marks = 8192;

long access_notify_init_call(u32 flags, u32 event_open_flags);
long access_notify_mark_call(int fd, u32 flags, u32 mask_low, u32 mask_high, int dirfd, const char* user_path);

extern const file_ops access_notify_file_ops;
extern const notify_group_ops access_notify_group_ops;

}  // namespace kern
