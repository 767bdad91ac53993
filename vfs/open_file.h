#pragma once
// The open-file record in the least form the memory mappings need: a reference count, the
// access mode, the inode and its data mapping, the operations a mapping calls and the
// readahead state of mapped access. The rest of the record comes with the file layer.
#include "base/types.h"

namespace kern {

struct inode_record;
struct file_mapping_record;
struct region_record;
struct open_file;

constexpr u32 file_mode_read = 0x1;
constexpr u32 file_mode_write = 0x2;
constexpr u32 file_status_append = 0x400;
constexpr u32 file_status_no_atime = 0x40000;

struct file_ops {
    int (*mmap)(open_file* file, region_record* region);
    long (*get_unmapped_area)(open_file* file, uptr address, u32 length, u32 page_offset, u32 flags);
};

struct readahead_state {
    u32 start;
    u32 size;
    u32 async_size;
    u32 window_limit;
    u32 mapped_misses;
    u32 previous;
};

struct open_file {
    s32 use_count;
    u32 mode;
    u32 status_flags;
    const file_ops* ops;
    inode_record* inode;
    file_mapping_record* mapping;
    readahead_state readahead;
    bool no_exec_mount;
};

void file_get(open_file* f);
// Drops a reference; the last one calls release (least form: the record stays its owner's).
void file_put(open_file* f);

}  // namespace kern
