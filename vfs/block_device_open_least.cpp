// The least opening of block devices, until block-device files exist: by disk name, whole
// disks only, and without exclusive holders.
#include "base/block/block_layer.h"
#include "base/lib/string.h"
#include "vfs/block_device.h"

namespace kern {

block_device_record* block_device_open_by_path(const char* path, u32, void*) {
    if (!path)
        return err_ptr<block_device_record>(-enoent);
    if (strncmp(path, "/dev/", 5) == 0)
        path += 5;
    block_disk* disk = block_disk_find_by_name(path);
    if (!disk)
        return err_ptr<block_device_record>(-enoent);
    block_device_record* dev = block_device_get_by_number(disk->device_number);
    if (!dev)
        return err_ptr<block_device_record>(-enomem);
    __atomic_fetch_add(&dev->openers, 1, __ATOMIC_RELAXED);
    return dev;
}

void block_device_close(block_device_record* dev, u32) {
    __atomic_fetch_sub(&dev->openers, 1, __ATOMIC_RELAXED);
    block_device_put(dev);
}

}  // namespace kern
