// The least inode set-up, until the inode cache exists.
#include "vfs/inode.h"

namespace kern {

void inode_init_least(inode_record* inode, u16 mode, u8 block_bits, allocation_flags flags,
                      const file_mapping_operation_table* ops) {
    inode->mode = mode;
    inode->block_bits = block_bits;
    inode->size_seq = 0;
    inode->size = 0;
    inode->state = 0;
    inode->use_count = 1;
    inode->block_device = nullptr;
    list_init(&inode->device_link);
    file_mapping_init(&inode->data, inode, flags, ops);
    inode->mapping = &inode->data;
}

int inode_new_size_check(inode_record*, s64 size) {
    constexpr s64 largest = s64(0x100000000ll) << page_shift;  // one past the last page index
    if (size < 0)
        return -einval;
    return size > largest ? -efbig : 0;
}

}  // namespace kern
