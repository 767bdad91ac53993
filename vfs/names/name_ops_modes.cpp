// The node types mknod makes and the user's device-number encoding.
#include "vfs/objects/inode.h"
#include "vfs/names/name_ops.h"

namespace kern {

u32 device_number_from_user(u32 dev) {
    u32 major = (dev >> 8) & 0xfff;
    u32 minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return major << 20 | minor;
}

int mknod_mode_type_check(u16 mode) {
    switch (mode & inode_mode_type_mask) {
    case 0:
    case inode_mode_regular:
    case inode_mode_char_device:
    case inode_mode_block_device:
    case inode_mode_fifo:
    case inode_mode_socket:
        return 0;
    case inode_mode_directory:
        return -eperm;
    default:
        return -einval;
    }
}

}  // namespace kern
