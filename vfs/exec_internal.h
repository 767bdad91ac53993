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
// The program file as exec reads and checks it: a read at a position (the address limit is
// the caller's), whether the caller may read it, and the close-on-exec sweep.
long exec_file_read(open_file* file, s64* position, char* buffer, u32 count);
bool exec_inode_readable(open_file* file);

// The length of a user string with its terminator: 0 for a fault, limit + 1 when no
// terminator lies within limit bytes.
u32 exec_user_string_length(const char* user_string, u32 limit);

}  // namespace kern
