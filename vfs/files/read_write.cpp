// The read and write cores: range checks before any transfer, the plain and positional calls
// and the per-task accounting.
#include "vfs/files/read_write.h"

#include "base/user_copy.h"
#include "base/vfs_security_hooks.h"
#include "core/process/task_record.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/file_lock.h"
#include "vfs/objects/direntry.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/fs_event.h"

namespace kern {

namespace {

void account(int word, u64 amount) {
    if (task_record* t = current_task()) t->io_accounting[word] += amount;
}

}  // namespace

long rw_area_check(int direction, open_file* file, const s64* position, u32 count) {
    if (s32(count) < 0) return -einval;
    s64 pos = *position;
    bool unsigned_offsets = file->mode & file_mode_unsigned_offset;
    if (pos < 0) {
        if (!unsigned_offsets) return -einval;
        if (u64(count) >= u64(0) - u64(pos)) return -eoverflow;
    } else if (s64 end; __builtin_add_overflow(pos, s64(count), &end) && !unsigned_offsets) {
        return -einval;
    }
    inode_record* inode = file->path.entry ? file->path.entry->inode : file->inode;
    if (lock_mandatory_inode(inode) && __atomic_load_n(&inode->file_locks, __ATOMIC_ACQUIRE))
        if (int err = lock_mandatory_area(direction == rw_write ? 2 : 1, inode, file, pos, count)) return err;
    if (int err = sechook_file_permission(file, direction == rw_read ? 4 : 2)) return err;
    return count < rw_transfer_cap ? long(count) : long(rw_transfer_cap);
}

long file_read_routine(open_file* file, char* buffer, u32 count, s64* position) {
    return file->ops->read ? file->ops->read(file, buffer, count, position)
                           : sync_read_wrapper(file, buffer, count, position);
}

long file_write_routine(open_file* file, const char* buffer, u32 count, s64* position) {
    return file->ops->write ? file->ops->write(file, buffer, count, position)
                            : sync_write_wrapper(file, buffer, count, position);
}

long file_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    if (!(file->mode & file_mode_read)) return -ebadf;
    if (!file->ops || (!file->ops->read && !file->ops->aio_read)) return -einval;
    if (!user_range_ok(user_buffer, count)) return -efault;
    long n = rw_area_check(rw_read, file, position, count);
    if (n < 0) return n;
    long r = file_read_routine(file, user_buffer, u32(n), position);
    if (r > 0) {
        fs_event_file_access(file, 0x1);
        account(io_bytes_read, u64(r));
    }
    account(io_read_calls, 1);
    return r;
}

long file_write(open_file* file, const char* user_buffer, u32 count, s64* position) {
    if (!(file->mode & file_mode_write)) return -ebadf;
    if (!file->ops || (!file->ops->write && !file->ops->aio_write)) return -einval;
    if (!user_range_ok(user_buffer, count)) return -efault;
    long n = rw_area_check(rw_write, file, position, count);
    if (n < 0) return n;
    long r = file_write_routine(file, user_buffer, u32(n), position);
    if (r > 0) {
        fs_event_file_access(file, 0x2);
        account(io_bytes_written, u64(r));
    }
    account(io_write_calls, 1);
    return r;
}

long read_call(u32 fd, char* user_buffer, u32 count) {
    int needs_put;
    open_file* f = file_from_descriptor_light(fd, &needs_put);
    if (!f) return -ebadf;
    s64 pos = f->position;
    long r = file_read(f, user_buffer, count, &pos);
    f->position = pos;
    fd_put_light(f, needs_put);
    return r;
}

long write_call(u32 fd, const char* user_buffer, u32 count) {
    int needs_put;
    open_file* f = file_from_descriptor_light(fd, &needs_put);
    if (!f) return -ebadf;
    s64 pos = f->position;
    long r = file_write(f, user_buffer, count, &pos);
    f->position = pos;
    fd_put_light(f, needs_put);
    return r;
}

long pread_call(u32 fd, char* user_buffer, u32 count, s64 position) {
    if (position < 0) return -einval;
    int needs_put;
    open_file* f = file_from_descriptor_light(fd, &needs_put);
    if (!f) return -ebadf;
    long r = (f->mode & file_mode_pread) ? file_read(f, user_buffer, count, &position) : -espipe;
    fd_put_light(f, needs_put);
    return r;
}

long pwrite_call(u32 fd, const char* user_buffer, u32 count, s64 position) {
    if (position < 0) return -einval;
    int needs_put;
    open_file* f = file_from_descriptor_light(fd, &needs_put);
    if (!f) return -ebadf;
    long r = (f->mode & file_mode_pwrite) ? file_write(f, user_buffer, count, &position) : -espipe;
    fd_put_light(f, needs_put);
    return r;
}

long pread64_call(u32 fd, char* user_buffer, u32 count, u32 position_low, u32 position_high) {
    return pread_call(fd, user_buffer, count, s64((u64(position_high) << 32) | position_low));
}

long pwrite64_call(u32 fd, const char* user_buffer, u32 count, u32 position_low, u32 position_high) {
    return pwrite_call(fd, user_buffer, count, s64((u64(position_high) << 32) | position_low));
}

kernel_address_limit_guard::kernel_address_limit_guard() : saved_(current_thread()->user_address_limit) {
    current_thread()->user_address_limit = 0xffffffff;
}

kernel_address_limit_guard::~kernel_address_limit_guard() { current_thread()->user_address_limit = saved_; }

long kernel_read(open_file* file, s64 offset, void* buffer, u32 count) {
    kernel_address_limit_guard g;
    return file_read(file, static_cast<char*>(buffer), count, &offset);
}

long kernel_write(open_file* file, const void* buffer, u32 count, s64* position) {
    kernel_address_limit_guard g;
    return file_write(file, static_cast<const char*>(buffer), count, position);
}

}  // namespace kern
