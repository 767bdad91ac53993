#pragma once
// What the pieces of program execution share among themselves.
#include "base/types.h"

namespace kern {

struct exec_request;

// Both access-advice bits mark a stack region whose set-up is not complete.
constexpr u32 exec_stack_setup_flags = 0x18000;

// Charges the argument area (pages) to the caller's old address space.
void exec_arg_size_account(exec_request* request, u32 pages);
// A fresh space holding only the temporary one-page stack region. 0 or an error.
int exec_mm_init(exec_request* request);
// Closes every descriptor marked close-on-exec.
void exec_close_on_exec();
void exec_record_free(exec_request* request);
struct open_file;
constexpr u32 exec_path_max = 4096;
// Whether the caller may read the program file.
bool exec_inode_readable(open_file* file);
// Tries each format's library loader on an opened file: the first answer other than -8.
int exec_library_formats_try(open_file* file);
// The console opened for reading and writing (the first program's standard descriptors).
open_file* exec_console_open();

struct task_record;
// The caller becomes the only thread of its process (taking the leader's id and place when it
// is not the leader): 0, or -11 when a group exit or another exec already ends the threads.
int exec_threads_end(task_record* self);
// Its pieces: the kill (1 when there are threads to wait for, 0 when alone, -11), the wait
// until the killed threads other than the leader are reaped, and the leader's replacement.
int exec_other_threads_kill(task_record* self);
void exec_other_threads_wait(task_record* self);
void exec_leader_take_over(task_record* self);
// A private copy of a handler table shared with another process: 0 or -12.
int exec_handler_table_unshare(task_record* self);


}  // namespace kern
