#pragma once
// Reports of the volume code (mount, groups, bitmaps, allocation): one place that turns them
// into the file system's error reports and log lines.
#include "base/log.h"
#include "ext4/mount/e4_fs.h"

namespace kern {

// A log line prefixed with the level and the device's name.
void e4v_log(e4_fs_info* fs, const char* level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// A file-system error: reported, recorded in the superblock, and the error policy applied.
void e4v_error(e4_fs_info* fs, const char* function, u32 line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace kern
