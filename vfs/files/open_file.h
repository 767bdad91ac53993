#pragma once
// Open-file objects: one per open, reference counted and freed after a grace period so that
// descriptor lookups may run without locks; linked in their superblock's per-CPU lists.
#include "base/lib/list.h"
#include "base/rwlock.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "sched/rcu/rcu_head.h"
#include "vfs/objects/mount.h"

namespace kern {

struct inode_record;
struct file_mapping_record;
struct region_record;
struct open_file;
struct credentials;
struct superblock_record;

constexpr u32 file_mode_read = 0x1;
constexpr u32 file_mode_write = 0x2;
constexpr u32 file_mode_seekable = 0x4;
constexpr u32 file_mode_pread = 0x8;
constexpr u32 file_mode_pwrite = 0x10;
constexpr u32 file_mode_unsigned_offset = 0x2000;
constexpr u32 file_status_append = 0x400;
constexpr u32 file_status_no_atime = 0x40000;

struct module_record;
struct poll_table_record;
struct async_request;
struct pipe_record;
struct page_record;

using dir_fill_fn = int (*)(void* buffer, const char* name, int length, s64 position, u64 number, u32 type);

struct file_ops {
    module_record* owner;
    s64 (*seek)(open_file* file, s64 offset, int origin);
    long (*read)(open_file* file, char* user_buffer, u32 count, s64* position);
    long (*write)(open_file* file, const char* user_buffer, u32 count, s64* position);
    long (*aio_read)(async_request* request, const void* segments, u32 count, s64 position);
    long (*aio_write)(async_request* request, const void* segments, u32 count, s64 position);
    int (*readdir)(open_file* file, void* buffer, dir_fill_fn fill);
    u32 (*poll)(open_file* file, poll_table_record* table);
    long (*ioctl)(open_file* file, u32 command, uptr argument);
    long (*compat_ioctl)(open_file* file, u32 command, uptr argument);
    int (*mmap)(open_file* file, region_record* region);
    int (*open)(inode_record* inode, open_file* file);
    int (*flush)(open_file* file, void* owner);
    int (*release)(inode_record* inode, open_file* file);
    int (*fsync)(open_file* file, s64 start, s64 end, int data_only);
    int (*aio_fsync)(async_request* request, int data_only);
    int (*fasync)(int descriptor, open_file* file, int on);
    int (*lock)(open_file* file, int command, void* lock);
    long (*sendpage)(open_file* file, page_record* page, int offset, u32 size, s64* position, int more);
    long (*get_unmapped_area)(open_file* file, uptr address, u32 length, u32 page_offset, u32 flags);
    int (*check_flags)(int flags);
    int (*flock)(open_file* file, int command, void* lock);
    long (*splice_write)(pipe_record* pipe, open_file* out, s64* position, u32 length, u32 flags);
    long (*splice_read)(open_file* in, s64* position, pipe_record* pipe, u32 length, u32 flags);
    int (*setlease)(open_file* file, long type, void** lease);
    long (*fallocate)(open_file* file, int mode, s64 offset, s64 length);
};

struct readahead_state {
    u32 start;
    u32 size;
    u32 async_size;
    u32 window_limit;
    u32 mapped_misses;
    s64 previous;  // byte position where the last read ended; -1 before the first
};

constexpr u32 file_mode_path_only = 0x4000;
constexpr u32 file_mode_no_notify = 0x1000000;
constexpr u32 file_status_async = 0x2000;

struct open_file_owner {
    rwlock lock;
    void* pid;
    u32 id_type;
    u32 uid, euid;
    s32 signal;
};

struct open_file {
    union {
        list_node list_link;
        rcu_callback_head rcu;  // after release
    };
    path_pair path;
    const file_ops* ops;
    spinlock lock;
    u32 list_cpu;
    s32 use_count;  // atomic
    u32 status_flags;
    u32 mode;
    s64 position;
    open_file_owner owner;
    const credentials* creds;
    readahead_state readahead;
    u64 version;
    void* security;
    void* private_data;
    list_node event_poll_links;
    list_node event_poll_check_link;
    file_mapping_record* mapping;
    // Kept beside the path for the memory mappings: the inode opened and whether its mount
    // forbids execution.
    inode_record* inode;
    bool no_exec_mount;
};

struct open_file_stats_record {
    u32 files;
    u32 free_files;
    u32 max_files;
};
extern open_file_stats_record open_file_stats;
extern u32 open_file_limit_report;

u32 open_files_limit_get();
open_file* file_object_alloc();
open_file* file_alloc_for_path(const path_pair* path, u32 mode, const file_ops* ops);
void file_sb_list_add(open_file* f, superblock_record* sb);
void file_sb_list_remove(open_file* f);
void file_get(open_file* f);
// Raises the count unless it is 0 (a record being freed): lock-free lookups use it.
bool file_get_unless_zero(open_file* f);
void file_put(open_file* f);
void file_put_unopened(open_file* f);
void files_mark_read_only(superblock_record* sb);
// Refreshes the number of files in the statistics (the tunable's read side).
void open_file_stats_refresh();

}  // namespace kern
