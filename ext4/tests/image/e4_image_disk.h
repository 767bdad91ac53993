#pragma once
// What the ext4 disk cases share: the second IDE disk (hdb) flushed to QEMU's image file, so
// that the host reads what the case wrote once QEMU exits.
#include "base/image_test.h"
#include "vfs/block/block_device.h"

namespace kern {

inline void e4_image_disk_sync() {
    block_device_record* dev = block_device_get_by_number(3u << 20 | 64);
    image_expect(dev != nullptr);
    if (dev) {
        image_expect_eq(block_device_sync(dev), 0);
        block_device_put(dev);
    }
}

}  // namespace kern
