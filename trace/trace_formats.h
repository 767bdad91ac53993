#pragma once
// Kept formats of binary trace messages and their listing.
#include "base/types.h"

namespace kern {

struct notify_block;
struct inode_record;
struct open_file;

constexpr u32 trace_builtin_format_slots = 10;
extern const char* trace_builtin_formats[trace_builtin_format_slots];

// Moves each format pointer onto a kept copy of its text (shared by equal texts; null when no
// copy could be made).
void trace_formats_keep(const char** formats, u32 count);
int trace_formats_module_notify(notify_block* block, unsigned long action, void* data);
int trace_formats_open(inode_record* inode, open_file* file);

}  // namespace kern
