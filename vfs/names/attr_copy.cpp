// Attribute and size copies from one inode to another, for file systems stacked on others.
#include "vfs/names/attr_copy.h"

#include "vfs/objects/inode.h"

namespace kern {

void inode_attributes_copy(inode_record* dst, const inode_record* src) {
    dst->mode = src->mode;
    dst->owner = src->owner;
    dst->group = src->group;
    dst->device_number = src->device_number;
    dst->access_time = src->access_time;
    dst->modify_time = src->modify_time;
    dst->change_time = src->change_time;
    dst->block_bits = src->block_bits;
    dst->flags = src->flags;
    inode_link_set(dst, src->link_count);
}

void inode_size_copy(inode_record* dst, inode_record* src) {
    s64 size = inode_size_read(src);
    u64 blocks;
    {
        spinlock_guard g(&src->lock);
        blocks = src->blocks;
    }
    spinlock_guard g(&dst->lock);
    inode_size_write(dst, size);
    dst->blocks = blocks;
}

}  // namespace kern
