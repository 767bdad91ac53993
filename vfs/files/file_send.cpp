// Send-file: data moved between two files inside the kernel through the direct splice (the
// caller checks both ranges and does the accounting).
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

s64 file_max_size(open_file* f) {
    inode_record* i = f->inode;
    return i && i->sb ? i->sb->max_file_size : 0x7fffffff;
}

struct light_ref {
    open_file* file = nullptr;
    int needs_put = 0;
    ~light_ref() {
        if (file) fd_put_light(file, needs_put);
    }
};

}  // namespace

long file_send_core(u32 out_fd, u32 in_fd, s64* position, u32 count, s64 maximum) {
    light_ref in, out;
    in.file = file_from_descriptor_light(in_fd, &in.needs_put);
    if (!in.file || !(in.file->mode & file_mode_read)) return -ebadf;
    // A directory, or a file of a driver that reads nothing, has no routine to read through.
    if (!in.file->ops || (!in.file->ops->read && !in.file->ops->aio_read)) return -einval;
    s64 own_position = in.file->position;
    s64* pos = &own_position;
    if (position) {
        if (!(in.file->mode & file_mode_pread)) return -espipe;
        pos = position;
    }
    long n = rw_area_check(rw_read, in.file, pos, count);
    if (n < 0) return n;
    out.file = file_from_descriptor_light(out_fd, &out.needs_put);
    if (!out.file || !(out.file->mode & file_mode_write)) return -ebadf;
    if (!out.file->ops || (!out.file->ops->write && !out.file->ops->aio_write)) return -einval;
    n = rw_area_check(rw_write, out.file, &out.file->position, u32(n));
    if (n < 0) return n;
    if (!maximum) {
        s64 a = file_max_size(in.file), b = file_max_size(out.file);
        maximum = a < b ? a : b;
    }
    if (*pos + n > maximum) {
        if (*pos >= maximum) return -eoverflow;
        n = long(maximum - *pos);
    }
    s64 out_pos = out.file->position;
    long r = splice_direct(in.file, pos, out.file, &out_pos, u32(n), 0);
    out.file->position = out_pos;
    if (!position) in.file->position = own_position;
    if (task_record* t = current_task()) {
        if (r > 0) {
            t->io_accounting[io_bytes_read] += u64(r);
            t->io_accounting[io_bytes_written] += u64(r);
        }
        t->io_accounting[io_read_calls]++;
        t->io_accounting[io_write_calls]++;
    }
    if (*pos > maximum) return -eoverflow;
    return r;
}

long file_send_call(u32 out_fd, u32 in_fd, s32* user_position, u32 count) {
    if (!user_position) return file_send_core(out_fd, in_fd, nullptr, count, 0);
    s32 pos32;
    if (copy_from_user_space(&pos32, user_position, sizeof(pos32))) return -efault;
    s64 pos = pos32;
    long r = file_send_core(out_fd, in_fd, &pos, count, 0x7fffffff);
    pos32 = s32(pos);
    if (copy_to_user_space(user_position, &pos32, sizeof(pos32))) return -efault;
    return r;
}

long file_send64_call(u32 out_fd, u32 in_fd, s64* user_position, u32 count) {
    if (!user_position) return file_send_core(out_fd, in_fd, nullptr, count, 0);
    s64 pos;
    if (copy_from_user_space(&pos, user_position, sizeof(pos))) return -efault;
    long r = file_send_core(out_fd, in_fd, &pos, count, 0);
    if (copy_to_user_space(user_position, &pos, sizeof(pos))) return -efault;
    return r;
}

}  // namespace kern
