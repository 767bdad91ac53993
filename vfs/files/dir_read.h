#pragma once
// Directory reading: the read-directory operation driven with a fill routine that formats one
// entry per call into user memory, in the three user record layouts.
#include "base/types.h"
#include "vfs/files/open_file.h"

namespace kern {

struct dir_fill_state {
    u8* current;    // user address of the next record
    u8* previous;   // the record before it, null before the first
    u32 left;
    s32 error;
};

struct dir_fill_one_state {
    u8* record;
    int result;     // 0 nothing yet, 1 filled, or an error
};

// Record lengths: 64-bit layout 19 + name + 1 rounded to 8; 32-bit 10 + name + 2 rounded to 4.
constexpr u32 dir_record64_length(u32 name_length) { return (19 + name_length + 1 + 7) & ~7u; }
constexpr u32 dir_record32_length(u32 name_length) { return (10 + name_length + 2 + 3) & ~3u; }

int dir_iterate(open_file* file, dir_fill_fn fill, void* state);
int dir_fill_entry64(void* state, const char* name, int length, s64 offset, u64 number, u32 type);
int dir_fill_entry(void* state, const char* name, int length, s64 offset, u64 number, u32 type);
int dir_fill_one(void* state, const char* name, int length, s64 offset, u64 number, u32 type);
long dir_entries_read64_call(u32 fd, void* user_buffer, u32 size);
long dir_entries_read_call(u32 fd, void* user_buffer, u32 size);
long readdir_old_call(u32 fd, void* user_record, u32 count);

}  // namespace kern
