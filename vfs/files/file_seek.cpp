// Seeks: the generic routines file systems plug into their operations, and the two seek
// calls.
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "base/user_copy.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// The offset checked and stored; the version clears whenever the position moves.
s64 position_store(open_file* f, s64 offset, s64 maximum) {
    if ((offset < 0 && !(f->mode & file_mode_unsigned_offset)) || offset > maximum) return -einval;
    if (offset != f->position) {
        f->position = offset;
        f->version = 0;
    }
    return offset;
}

// Data and hole searches: the whole file below its size is data, the hole starts at the size.
s64 data_or_hole(int whence, s64 offset, s64 size) {
    if (offset >= size) return -enxio;
    return whence == seek_data ? offset : size;
}

}  // namespace

s64 seek_refused(open_file*, s64, int) { return -espipe; }

s64 seek_noop(open_file* file, s64, int) { return file->position; }

s64 seek_with_size_limit(open_file* file, s64 offset, int whence, s64 maximum) {
    inode_record* inode = file->inode;
    switch (whence) {
    case seek_end:
        if (__builtin_add_overflow(offset, inode_size_read(inode), &offset)) return -einval;
        break;
    case seek_current: {
        if (offset == 0) return file->position;
        spinlock_guard g(&file->lock);
        if (__builtin_add_overflow(offset, file->position, &offset)) return -einval;
        return position_store(file, offset, maximum);
    }
    case seek_data:
    case seek_hole:
        offset = data_or_hole(whence, offset, inode_size_read(inode));
        if (offset < 0) return offset;
        break;
    default:
        break;
    }
    return position_store(file, offset, maximum);
}

s64 seek_generic(open_file* file, s64 offset, int whence) {
    return seek_with_size_limit(file, offset, whence, file->inode->sb->max_file_size);
}

s64 seek_default_locked(open_file* file, s64 offset, int whence) {
    inode_record* inode = file->inode;
    mutex_acquire(&inode->mutex);
    s64 r;
    bool wrapped = false;
    switch (whence) {
    case seek_end:
        wrapped = __builtin_add_overflow(offset, inode->size, &offset);
        break;
    case seek_current:
        wrapped = __builtin_add_overflow(offset, file->position, &offset);
        break;
    case seek_data:
    case seek_hole:
        offset = data_or_hole(whence, offset, inode->size);
        break;
    default:
        break;
    }
    if (wrapped) r = -einval;
    else if (offset < 0 && (whence == seek_data || whence == seek_hole)) r = offset;
    else if (offset < 0 && !(file->mode & file_mode_unsigned_offset)) r = -einval;
    else {
        if (offset != file->position) {
            file->position = offset;
            file->version = 0;
        }
        r = offset;
    }
    mutex_release(&inode->mutex);
    return r;
}

s64 file_seek(open_file* file, s64 offset, int whence) {
    if ((file->mode & file_mode_seekable) && file->ops && file->ops->seek) return file->ops->seek(file, offset, whence);
    return seek_refused(file, offset, whence);
}

long lseek_call(u32 fd, s32 offset, u32 whence) {
    int needs_put;
    open_file* f = file_from_descriptor_light(fd, &needs_put);
    if (!f) return -ebadf;
    long r;
    if (whence > seek_hole) {
        r = -einval;
    } else {
        s64 pos = file_seek(f, offset, int(whence));
        // The position has moved already; only the 32-bit result cannot say where.
        r = pos != s64(long(pos)) ? -eoverflow : long(pos);
    }
    fd_put_light(f, needs_put);
    return r;
}

long lseek_split_call(u32 fd, u32 offset_high, u32 offset_low, s64* user_result, u32 whence) {
    int needs_put;
    open_file* f = file_from_descriptor_light(fd, &needs_put);
    if (!f) return -ebadf;
    long r;
    if (whence > seek_hole) {
        r = -einval;
    } else {
        s64 pos = file_seek(f, s64((u64(offset_high) << 32) | offset_low), int(whence));
        if (pos < 0) r = long(pos);
        else r = copy_to_user_space(user_result, &pos, sizeof(pos)) ? -efault : 0;
    }
    fd_put_light(f, needs_put);
    return r;
}

}  // namespace kern
