#pragma once
// Pipes: a ring of page-sized buffers between writers and readers, attached to an inode
// (the internal pipe file system's for anonymous pipes, a FIFO inode for named pipes).
#include "base/types.h"
#include "sched/waits/wait.h"

namespace kern {

struct page_record;
struct inode_record;
struct open_file;
struct pipe_record;
struct poll_table_record;
struct async_notify_entry;
struct io_segment;
struct file_ops;

constexpr u32 pipe_slot_mapped_atomic = 0x2;
constexpr u32 pipe_slot_gift = 0x4;
constexpr u32 pipe_slot_packet = 0x8;
// The slot was split off or linked from another slot (splice, tee): its page may be shared, so
// no write is ever merged into it, whatever its table allows.
constexpr u32 pipe_slot_no_merge = 0x10;

struct pipe_buffer_slot;

struct pipe_buffer_ops {
    int can_merge;
    void* (*map)(pipe_record* pipe, pipe_buffer_slot* slot, int atomic);
    void (*unmap)(pipe_record* pipe, pipe_buffer_slot* slot, void* address);
    int (*confirm)(pipe_record* pipe, pipe_buffer_slot* slot);
    void (*release)(pipe_record* pipe, pipe_buffer_slot* slot);
    int (*steal)(pipe_record* pipe, pipe_buffer_slot* slot);
    void (*get)(pipe_record* pipe, pipe_buffer_slot* slot);
};

struct pipe_buffer_slot {
    page_record* page;
    u32 offset;
    u32 length;
    const pipe_buffer_ops* ops;   // null: free
    u32 flags;
    uptr private_word;
};

constexpr u32 pipe_default_slots = 16;

struct pipe_record {
    wait_head_record wait;
    u32 used;
    u32 current;
    u32 count;
    u32 readers;
    u32 writers;
    u32 waiting_writers;
    u32 reader_counter;
    u32 writer_counter;
    page_record* spare_page;
    async_notify_entry* readers_async;
    async_notify_entry* writers_async;
    inode_record* inode;
    pipe_buffer_slot* slots;
};

// Flags of the pipe calls and of pipe ends.
constexpr u32 pipe_flag_cloexec = 0x80000;
constexpr u32 pipe_flag_nonblock = 0x800;
constexpr u32 pipe_flag_packet = 0x4000;
constexpr u32 pipe_fs_magic = 0x50495045;
constexpr u32 pipe_size_set = 1031;
constexpr u32 pipe_size_get = 1032;
constexpr u32 pipe_readable_count = 0x541b;

// Unprivileged resizing goes up to this many bytes: a tunable, kept a power-of-two number of
// pages within its entry's bounds.
extern u32 pipe_size_limit;
struct tunable_entry;
extern tunable_entry pipe_size_limit_setting;
int pipe_size_limit_handler(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
// The power-of-two number of pages that holds `bytes` (0 for 0).
u32 pipe_pages_round(u32 bytes);
extern const pipe_buffer_ops pipe_anon_buffer_ops;
extern const pipe_buffer_ops pipe_packet_buffer_ops;
extern const file_ops pipe_read_end_ops;
extern const file_ops pipe_write_end_ops;
extern const file_ops pipe_both_ends_ops;
extern const file_ops named_pipe_ops;

// Generic buffer operations.
void* pipe_buffer_map(pipe_record* pipe, pipe_buffer_slot* slot, int atomic);
void pipe_buffer_unmap(pipe_record* pipe, pipe_buffer_slot* slot, void* address);
int pipe_buffer_confirm_noop(pipe_record* pipe, pipe_buffer_slot* slot);
void pipe_buffer_anon_release(pipe_record* pipe, pipe_buffer_slot* slot);
void pipe_buffer_release(pipe_record* pipe, pipe_buffer_slot* slot);
int pipe_buffer_steal(pipe_record* pipe, pipe_buffer_slot* slot);
void pipe_buffer_get(pipe_record* pipe, pipe_buffer_slot* slot);

// The pipe lock is the inode's mutex.
void pipe_lock(pipe_record* pipe);
void pipe_unlock(pipe_record* pipe);
void pipe_lock_pair(pipe_record* a, pipe_record* b);
// Sleeps on the pipe's queue with the lock released (interruptible); retakes it.
void pipe_wait(pipe_record* pipe);
// Host tests cannot enter the scheduler: when set, pipe_wait calls this with the lock
// released instead of sleeping.
extern void (*pipe_wait_hook)(pipe_record* pipe);

pipe_record* pipe_record_alloc(inode_record* inode);
void pipe_record_free(pipe_record* pipe);
void pipe_record_free_locked(inode_record* inode);
pipe_record* pipe_of_file(open_file* file);

struct async_request;
// The vector calls' slots (segments are io_segment records; pipes have no position).
long pipe_read(async_request* request, const void* segments, u32 count, s64 position);
long pipe_write(async_request* request, const void* segments, u32 count, s64 position);
long pipe_read_plain(open_file* file, char* user_buffer, u32 count, s64* position);
long pipe_write_plain(open_file* file, const char* user_buffer, u32 count, s64* position);
long pipe_bad_read(open_file* file, char* user_buffer, u32 count, s64* position);
long pipe_bad_write(open_file* file, const char* user_buffer, u32 count, s64* position);
u32 pipe_readiness_poll(open_file* file, poll_table_record* table);
long pipe_ioctl(open_file* file, u32 command, uptr argument);
int pipe_read_open(inode_record* inode, open_file* file);
int pipe_write_open(inode_record* inode, open_file* file);
int pipe_both_open(inode_record* inode, open_file* file);
int named_pipe_open(inode_record* inode, open_file* file);
long pipe_resize(open_file* file, u32 command, u32 argument);

// The two ends of a new anonymous pipe (flags: non-blocking and packet); an error value.
open_file* pipe_create_write_end(u32 flags);
open_file* pipe_create_read_end(open_file* write_end, u32 flags);
long pipe_call(int* user_fds);
long pipe_flags_call(int* user_fds, u32 flags);
void pipe_fs_init();
// Unmounts the internal mount once no pipe is left (host tests end with it).
void pipe_fs_release();

}  // namespace kern
