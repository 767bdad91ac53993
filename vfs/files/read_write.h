#pragma once
// The read and write layer: seeks, the checks of a position and count before a transfer, the
// read and write cores with per-task accounting, the positional and vectored forms, the
// synchronous adapter over asynchronous operations and send-file.
#include "base/types.h"
#include "memory/space/remote_access.h"
#include "vfs/files/open_file.h"

namespace kern {

struct open_file;
struct async_request;

// The most bytes one transfer moves: the largest positive 32-bit value, page-aligned.
constexpr u32 rw_transfer_cap = 0x7ffff000;
constexpr u32 iovec_max_segments = 1024;
constexpr u32 iovec_stack_segments = 8;

constexpr int seek_set = 0, seek_current = 1, seek_end = 2, seek_data = 3, seek_hole = 4;

constexpr int rw_read = 0, rw_write = 1;

// The task's I/O accounting words.
constexpr int io_bytes_read = 0, io_bytes_written = 1, io_read_calls = 2, io_write_calls = 3;
// Bytes the task had the device read and write for it.
constexpr int io_storage_read = 4, io_storage_written = 5;

// Seeks.
s64 file_seek(open_file* file, s64 offset, int whence);
s64 seek_generic(open_file* file, s64 offset, int whence);
s64 seek_with_size_limit(open_file* file, s64 offset, int whence, s64 maximum);
s64 seek_default_locked(open_file* file, s64 offset, int whence);
s64 seek_noop(open_file* file, s64 offset, int whence);
s64 seek_refused(open_file* file, s64 offset, int whence);
long lseek_call(u32 fd, s32 offset, u32 whence);
long lseek_split_call(u32 fd, u32 offset_high, u32 offset_low, s64* user_result, u32 whence);

// Transfers.
long rw_area_check(int direction, open_file* file, const s64* position, u32 count);
long file_read(open_file* file, char* user_buffer, u32 count, s64* position);
long file_write(open_file* file, const char* user_buffer, u32 count, s64* position);
// The file's own routine (or the synchronous adapter), without checks or accounting.
long file_read_routine(open_file* file, char* buffer, u32 count, s64* position);
long file_write_routine(open_file* file, const char* buffer, u32 count, s64* position);
long sync_read_wrapper(open_file* file, char* user_buffer, u32 count, s64* position);
long sync_write_wrapper(open_file* file, const char* user_buffer, u32 count, s64* position);
void sync_request_wait(async_request* request);
long read_call(u32 fd, char* user_buffer, u32 count);
long write_call(u32 fd, const char* user_buffer, u32 count);
long pread_call(u32 fd, char* user_buffer, u32 count, s64 position);
long pwrite_call(u32 fd, const char* user_buffer, u32 count, s64 position);
// The 32-bit entry points: the position arrives as two words.
long pread64_call(u32 fd, char* user_buffer, u32 count, u32 position_low, u32 position_high);
long pwrite64_call(u32 fd, const char* user_buffer, u32 count, u32 position_low, u32 position_high);

// Vectored transfers.
long iovec_copy_from_user(int direction, const io_segment* user_array, u32 count, u32 stack_capacity,
                          io_segment* stack_array, io_segment** array_out, bool check_access);
long vector_rw(int direction, open_file* file, const io_segment* user_array, u32 count, s64* position);
long file_readv(open_file* file, const io_segment* user_array, u32 count, s64* position);
long file_writev(open_file* file, const io_segment* user_array, u32 count, s64* position);
using async_rw_fn = long (*)(async_request* request, const void* segments, u32 count, s64 position);
using plain_rw_fn = long (*)(open_file* file, char* buffer, u32 count, s64* position);
long sync_vector_rw(open_file* file, const io_segment* segments, u32 count, u32 total, s64* position,
                    async_rw_fn routine);
long loop_vector_rw(open_file* file, const io_segment* segments, u32 count, s64* position, plain_rw_fn routine);
long readv_call(u32 fd, const io_segment* user_array, u32 count);
long writev_call(u32 fd, const io_segment* user_array, u32 count);
long preadv_call(u32 fd, const io_segment* user_array, u32 count, u32 position_low, u32 position_high);
long pwritev_call(u32 fd, const io_segment* user_array, u32 count, u32 position_low, u32 position_high);
u32 iovec_trim(io_segment* segments, u32 count, u32 limit);

// Send-file.
long file_send_core(u32 out_fd, u32 in_fd, s64* position, u32 count, s64 maximum);
long file_send_call(u32 out_fd, u32 in_fd, s32* user_position, u32 count);
long file_send64_call(u32 out_fd, u32 in_fd, s64* user_position, u32 count);
// Moves count bytes from input at *position to output at its own position through one
// kernel page at a time: bytes moved, or an error when nothing moved.
long splice_direct(open_file* input, s64* position, open_file* output, s64* output_position, u32 count,
                   u32 flags);

// Transfers between files and kernel memory: the file's routines see a kernel buffer with
// the user-copy limit lifted around the call.
long kernel_read(open_file* file, s64 offset, void* buffer, u32 count);
long kernel_write(open_file* file, const void* buffer, u32 count, s64* position);

// Lifts the running thread's user-copy limit to all of memory for its scope.
class kernel_address_limit_guard {
public:
    kernel_address_limit_guard();
    ~kernel_address_limit_guard();
    kernel_address_limit_guard(const kernel_address_limit_guard&) = delete;
    kernel_address_limit_guard& operator=(const kernel_address_limit_guard&) = delete;

private:
    u32 saved_;
};

}  // namespace kern
