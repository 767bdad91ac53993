#pragma once
// The listing file's operations and the reader access lock.
#include "base/types.h"

namespace kern {

struct inode_record;
struct open_file;

void trace_access_lock(int cpu);
void trace_access_unlock(int cpu);
int trace_file_cpu(const open_file* file);
int trace_listing_open(inode_record* inode, open_file* file);
int trace_listing_release(inode_record* inode, open_file* file);
long trace_listing_write(open_file* file, const char* user_buffer, u32 count, s64* position);
s64 trace_listing_seek(open_file* file, s64 offset, int whence);

}  // namespace kern
