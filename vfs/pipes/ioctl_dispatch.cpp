// The generic device-control commands: served for every file before its own control
// operation, which only sees the commands named nowhere here.
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/ioctl.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// Serves a control command in three stages: generic commands first, then those kept for regular
// files, and last the file's own control operation. ioctl_dispatch picks the case, and the helpers
// above it check support and privilege where needed, copy the argument from user memory and call
// the inode, mapping or superblock operation. Answers go back through the user pointer, failures
// as negative error values. space_reserve_ioctl turns a relative request into an absolute offset
// for space_allocate_core.
constexpr u32 status_nonblock = 0x800;
constexpr int no_ioctl_command = 515;  // a driver's "not mine"

inode_record* file_inode_of(open_file* f) { return f->path.entry ? f->path.entry->inode : f->inode; }

// Blocks count 512 bytes each, with the remainder kept beside them: 3 blocks and 100 bytes give
// 1636. The lock is held so that both fields are read as a pair.
u64 inode_bytes(inode_record* inode) {
    spinlock_guard g(&inode->lock);
    return (inode->blocks << 9) + inode->bytes_in_last_block;
}

long own_command(open_file* file, u32 cmd, uptr arg) {
    if (!file->ops || !file->ops->ioctl)
        return -enotty;
    long r = file->ops->ioctl(file, cmd, arg);
    // The driver's private 515 becomes -enotty, the same answer a file without a control operation
    // gives.
    return r == -no_ioctl_command ? -enotty : r;
}

long set_nonblock(open_file* file, uptr arg) {
    u32 on;
    // The user word is read before the spinlock is taken, because a user copy can fault and sleep.
    if (int r = user_read_4(reinterpret_cast<void*>(arg), &on))
        return r;
    spinlock_guard g(&file->lock);
    if (on)
        file->status_flags |= status_nonblock;
    else
        file->status_flags &= ~status_nonblock;
    return 0;
}

long set_async(open_file* file, int fd, uptr arg) {
    u32 on;
    if (int r = user_read_4(reinterpret_cast<void*>(arg), &on))
        return r;
    // Asking for the state the file already has succeeds at once, even when there is no fasync
    // operation to call.
    if (bool(on) == bool(file->status_flags & file_status_async))
        return 0;
    if (!file->ops || !file->ops->fasync)
        return -enotty;
    int r = file->ops->fasync(fd, file, on ? 1 : 0);
    return r > 0 ? 0 : r;
}

long freeze(open_file* file) {
    superblock_record* sb = file_inode_of(file)->sb;
    if (!capability_check(capability_sys_admin))
        return -eperm;
    if (!sb->ops || !sb->ops->freeze_fs)
        return -eopnotsupp;
    return sb_freeze(sb);
}

long thaw(open_file* file) {
    if (!capability_check(capability_sys_admin))
        return -eperm;
    return sb_thaw(file_inode_of(file)->sb);
}

long block_map(open_file* file, uptr arg) {
    // The file's own mapping wins over the inode's. The same user word carries the block number in
    // and the mapped block out.
    file_mapping_record* m = file->mapping ? file->mapping : file_inode_of(file)->mapping;
    if (!m || !m->ops || !m->ops->block_map)
        return -einval;
    if (!capability_check(capability_sys_rawio))
        return -eperm;
    u32 block;
    if (int r = user_read_4(reinterpret_cast<void*>(arg), &block))
        return r;
    u64 mapped = m->ops->block_map(m, u64(s64(s32(block))));
    return user_write_4(reinterpret_cast<void*>(arg), u32(mapped));
}

long extent_map(open_file* file, uptr arg) {
    inode_record* inode = file_inode_of(file);
    if (!inode->ops || !inode->ops->extent_map)
        return -eopnotsupp;
    auto* user = reinterpret_cast<extent_map_request*>(arg);
    extent_map_request req;
    if (copy_from_user_space(&req, user, sizeof req))
        return -efault;
    // This bound keeps the 32-bit multiplication below from wrapping: 0x4924924 records of 56
    // bytes take 0xffffffe0 bytes.
    if (req.array_size > extent_map_max_records)
        return -einval;
    if (req.length == 0)
        return -einval;
    u64 max = u64(inode->sb->max_file_size);
    if (req.start > max)
        return -efbig;
    // The test above guarantees start <= max, so the subtraction cannot wrap. With max 1000, start
    // 900 and length 500, the length is cut to 100.
    if (req.length > max - req.start)
        req.length = max - req.start;
    // The record array starts right behind the 32-byte request header in user memory.
    extent_map_state state{req.flags, 0, req.array_size, reinterpret_cast<extent_record*>(arg + sizeof req)};
    if (req.array_size && !user_range_ok(state.array, req.array_size * u32(sizeof(extent_record))))
        return -efault;
    if (req.flags & extent_map_sync) {
        // Only so that the map shows where the data went: a write error stays for the
        // file's own fsync.
        mapping_writeout_control(inode->mapping, 0, 0x7fffffffffffffffll, writeout_all);
        mapping_wait_writeback_range_keep(inode->mapping, 0, 0x7fffffffffffffffll);
    }
    int r = inode->ops->extent_map(inode, &state, req.start, req.length);
    // The header goes back even when the operation failed, since extent_map_flags_check leaves the
    // rejected flag bits in state.flags for the caller to see.
    req.flags = state.flags;
    req.mapped_count = state.mapped;
    if (copy_to_user_space(user, &req, sizeof req))
        return -efault;
    return r;
}

}  // namespace

long ioctl_dispatch(open_file* file, int fd, u32 cmd, uptr arg) {
    inode_record* inode = file_inode_of(file);
    u16 type = inode->mode & inode_mode_type_mask;
    switch (cmd) {
    case ioctl_cloexec_on:
    case ioctl_cloexec_off:
        // Close-on-exec belongs to the descriptor and not to the open file, so this case uses fd
        // and never reads arg.
        fd_cloexec_set(u32(fd), cmd == ioctl_cloexec_on);
        return 0;
    case ioctl_nonblock:
        return set_nonblock(file, arg);
    case ioctl_async:
        return set_async(file, fd, arg);
    case ioctl_queued_bytes:
        if (type != inode_mode_regular && type != inode_mode_directory && type != inode_mode_link)
            return -enotty;
        return user_write_8(reinterpret_cast<void*>(arg), inode_bytes(inode));
    case ioctl_freeze:
        return freeze(file);
    case ioctl_thaw:
        return thaw(file);
    case ioctl_extent_map:
        return extent_map(file, arg);
    case ioctl_block_size:
        return user_write_4(reinterpret_cast<void*>(arg), inode->sb->block_size);
    default:
        break;
    }
    // Other file types skip this switch, so their own operation sees these numbers. A pipe relies
    // on that: 0x541b is also its pipe_readable_count.
    if (type == inode_mode_regular) {
        switch (cmd) {
        case ioctl_block_map:
            return block_map(file, arg);
        case ioctl_readable_bytes:
            return user_write_4(reinterpret_cast<void*>(arg),
                                u32(s32(inode_size_read(inode)) - s32(file->position)));
        case ioctl_reserve_space:
        case ioctl_reserve_space64:
            return space_reserve_ioctl(file, reinterpret_cast<const void*>(arg));
        default:
            break;
        }
    }
    return own_command(file, cmd, arg);
}

int space_reserve_ioctl(open_file* file, const void* user_request) {
    space_reserve_request req;
    if (copy_from_user_space(&req, user_request, sizeof req))
        return -efault;
    // The base is 0, the file position or the file size by whence. With whence 2, a size of 8192
    // and start -4096, the range begins at 4096.
    s64 start = req.start;
    switch (req.whence) {
    case 0:
        break;
    case 1:
        start += file->position;
        break;
    case 2:
        start += inode_size_read(file_inode_of(file));
        break;
    default:
        return -einval;
    }
    return space_allocate_core(file, 1, start, req.length);
}

}  // namespace kern
