// Vectored transfers: the segment array copied in (on the stack up to 8), clipped to the cap
// on one transfer, and run through the file's asynchronous routine or segment by segment.
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/fs_event.h"

namespace kern {

namespace {

// Adds to one word of the running task's I/O accounting. Without a current task the amount is
// dropped.
void account(int word, u64 amount) {
    if (task_record* t = current_task()) t->io_accounting[word] += amount;
}

// Runs a vector call on a descriptor, counting the call in every case (a bad descriptor too).
long vector_call(int direction, u32 fd, const io_segment* user_array, u32 count, s64* position) {
    // file_from_descriptor_light sets this, and fd_put_light needs it back to know whether a
    // reference was taken.
    int needs_put;
    open_file* f = file_from_descriptor_light(fd, &needs_put);
    long r = -ebadf;
    if (f) {
        u32 positional = direction == rw_read ? file_mode_pread : file_mode_pwrite;
        // A positional call needs the file's pread or pwrite mode bit, so a file that can't be
        // read at an offset gives -espipe before any segment is copied in.
        if (position && !(f->mode & positional)) {
            r = -espipe;
        } else {
            // The transfer advances this local copy. Only calls without a position store it back,
            // so preadv and pwritev leave the file's own position alone.
            s64 pos = position ? *position : f->position;
            r = direction == rw_read ? file_readv(f, user_array, count, &pos) : file_writev(f, user_array, count, &pos);
            if (!position) f->position = pos;
        }
        fd_put_light(f, needs_put);
    }
    // Errors are negative and would turn into huge amounts as u64, so only positive results count
    // as bytes.
    if (r > 0) account(direction == rw_read ? io_bytes_read : io_bytes_written, u64(r));
    account(direction == rw_read ? io_read_calls : io_write_calls, 1);
    return r;
}

// Gives the file's write routine the shape of plain_rw_fn, so loop_vector_rw can serve both
// directions.
long plain_write(open_file* f, char* buffer, u32 count, s64* position) { return f->ops->write(f, buffer, count, position); }

// The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 0x1000 give 0x100001000, and a high word with its top bit set gives a negative
// position.
s64 split_position(u32 low, u32 high) { return s64((u64(high) << 32) | low); }

}  // namespace

// Returns the total byte count after clipping, or an error. *array_out always names an array the
// caller can compare with its own: the stack one, or an allocated one the caller must free even
// when a later check fails.
long iovec_copy_from_user(int, const io_segment* user_array, u32 count, u32 stack_capacity, io_segment* stack_array,
                          io_segment** array_out, bool check_access) {
    *array_out = stack_array;
    if (count == 0) return 0;
    // This bound also keeps the size multiplications below from overflowing.
    if (count > iovec_max_segments) return -einval;
    io_segment* segs = stack_array;
    if (count > stack_capacity) {
        segs = static_cast<io_segment*>(sized_alloc(count * sizeof(io_segment), alloc_kernel));
        if (!segs) return -enomem;
        *array_out = segs;
    }
    if (copy_from_user_space(segs, user_array, count * u32(sizeof(io_segment)))) return -efault;
    u32 total = 0;
    for (u32 i = 0; i < count; ++i) {
        u32 len = segs[i].length;
        // Lengths of 0x80000000 and above are refused, not clipped.
        if (s32(len) < 0) return -einval;
        if (check_access && !user_range_ok(uptr(segs[i].base), len, current_thread()->user_address_limit))
            return -efault;
        // total never exceeds the cap, so the subtraction can't wrap. Lengths 0x7fffffff and
        // 0x2000 become 0x7ffff000 and 0: segments past the cap stay in the array with length 0.
        // The address check above saw the unclipped length.
        if (len > rw_transfer_cap - total) {
            len = rw_transfer_cap - total;
            segs[i].length = len;
        }
        total += len;
    }
    return long(total);
}

// Calls the routine once per segment, with position carried from one call to the next. An error
// after some bytes have moved is hidden behind the byte count.
long loop_vector_rw(open_file* file, const io_segment* segments, u32 count, s64* position, plain_rw_fn routine) {
    long total = 0;
    for (u32 i = 0; i < count; ++i) {
        long r = routine(file, reinterpret_cast<char*>(uptr(segments[i].base)), segments[i].length, position);
        if (r < 0) return total ? total : r;
        total += r;
        // A short transfer ends the loop, so data never skips a gap in the buffers. With lengths
        // 100, 50 and 50, a second call that moves 20 returns 120.
        if (u32(r) != segments[i].length) break;
    }
    return total;
}

long vector_rw(int direction, open_file* file, const io_segment* user_array, u32 count, s64* position) {
    if (!file->ops) return -einval;
    io_segment stack[iovec_stack_segments];
    io_segment* segs;
    long r = iovec_copy_from_user(direction, user_array, count, iovec_stack_segments, stack, &segs, true);
    // A total of 0 skips both the area check and the transfer, and the call returns 0.
    if (r > 0) r = rw_area_check(direction, file, position, u32(r));
    if (r > 0) {
        u32 total = u32(r);
        if (direction == rw_read) {
            r = file->ops->aio_read ? sync_vector_rw(file, segs, count, total, position, file->ops->aio_read)
                                    : loop_vector_rw(file, segs, count, position, file->ops->read);
        } else {
            r = file->ops->aio_write ? sync_vector_rw(file, segs, count, total, position, file->ops->aio_write)
                                     : loop_vector_rw(file, segs, count, position, plain_write);
        }
    }
    // Reached on every path after the copy, failed ones included, so an allocated array is freed
    // exactly once.
    if (segs != stack) object_free(segs);
    if (r > 0) fs_event_file_access(file, direction == rw_read ? 0x1 : 0x2);
    return r;
}

long file_readv(open_file* file, const io_segment* user_array, u32 count, s64* position) {
    if (!(file->mode & file_mode_read)) return -ebadf;
    // One of the two routines must exist: vector_rw prefers the asynchronous one and otherwise
    // calls the plain one without testing it.
    if (!file->ops || (!file->ops->read && !file->ops->aio_read)) return -einval;
    return vector_rw(rw_read, file, user_array, count, position);
}

long file_writev(open_file* file, const io_segment* user_array, u32 count, s64* position) {
    if (!(file->mode & file_mode_write)) return -ebadf;
    if (!file->ops || (!file->ops->write && !file->ops->aio_write)) return -einval;
    return vector_rw(rw_write, file, user_array, count, position);
}

long readv_call(u32 fd, const io_segment* user_array, u32 count) {
    return vector_call(rw_read, fd, user_array, count, nullptr);
}

long writev_call(u32 fd, const io_segment* user_array, u32 count) {
    return vector_call(rw_write, fd, user_array, count, nullptr);
}

long preadv_call(u32 fd, const io_segment* user_array, u32 count, u32 position_low, u32 position_high) {
    s64 pos = split_position(position_low, position_high);
    // Refused before vector_call, so no call is counted.
    if (pos < 0) return -einval;
    return vector_call(rw_read, fd, user_array, count, &pos);
}

long pwritev_call(u32 fd, const io_segment* user_array, u32 count, u32 position_low, u32 position_high) {
    s64 pos = split_position(position_low, position_high);
    if (pos < 0) return -einval;
    return vector_call(rw_write, fd, user_array, count, &pos);
}

// Shortens the array to at most limit bytes and returns how many segments remain in use. Lengths
// 100, 50 and 50 with limit 120 become 100 and 20, and the result is 2.
u32 iovec_trim(io_segment* segments, u32 count, u32 limit) {
    u32 total = 0;
    for (u32 i = 0; i < count; ++i) {
        // total stays below limit while the loop runs on, so limit - total can't wrap. A limit of
        // 0 returns 1 with an empty first segment.
        if (segments[i].length >= limit - total) {
            segments[i].length = limit - total;
            return i + 1;
        }
        total += segments[i].length;
    }
    return count;
}

}  // namespace kern
