#pragma once
// The end of an in-image case on the second IDE disk: the volume unmounted and the disk's
// cache written out, so that the host's checker sees all of it once QEMU exits.
#include "base/image_test.h"
#include "vfs/block/block_device.h"
#include "vfs/objects/mount.h"

namespace kern {

// The second disk's cache written out.
inline void hdb_sync() {
    block_device_record* dev = block_device_get_by_number(3u << 20 | 64);
    image_expect(dev != nullptr);
    if (dev) {
        image_expect_eq(block_device_sync(dev), 0);
        block_device_put(dev);
    }
}

inline void hdb_release_and_sync(mount_public* m) {
    mount_release(m);
    hdb_sync();
}

}  // namespace kern
