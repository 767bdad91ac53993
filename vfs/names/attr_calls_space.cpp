// Space preallocation and hole punching through a file's operations.
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/ioctl.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/superblock.h"

namespace kern {

// Checks a preallocation or hole-punching request and hands it to the file's own fallocate
// operation, whose result is returned. The order of the tests decides which error a caller sees:
// range, mode bits, write access, inode flags, file type, size limit, then missing support.
// Punching must also keep the size, so mode 3 passes and mode 2 is refused.
int space_allocate_core(open_file* file, int mode, s64 offset, s64 length) {
    constexpr int keep_size = 0x1, punch_hole = 0x2;
    if (offset < 0 || length <= 0)
        return -einval;
    if ((mode & ~(keep_size | punch_hole)) || ((mode & punch_hole) && !(mode & keep_size)))
        return -eopnotsupp;
    if (!(file->mode & file_mode_write))
        return -ebadf;
    inode_record* inode = file->path.entry ? file->path.entry->inode : file->inode;
    // An append-only file may still be preallocated, but a hole would destroy data already
    // written.
    if ((mode & punch_hole) && (inode->flags & inode_flag_append))
        return -eperm;
    if (inode->flags & inode_flag_immutable)
        return -eperm;
    u16 type = inode->mode & inode_mode_type_mask;
    if (type == inode_mode_fifo)
        return -espipe;
    if (type != inode_mode_directory && type != inode_mode_regular)
        return -enodev;
    // offset + length computed without overflow.
    if (length > inode->sb->max_file_size || offset > inode->sb->max_file_size - length)
        return -efbig;
    if (!file->ops || !file->ops->fallocate)
        return -eopnotsupp;
    return int(file->ops->fallocate(file, mode, offset, length));
}

}  // namespace kern
