// The volume fuzz target's device: the image file behind a file block device, and its end
// (kept apart from the target's file-status use, whose device-number helpers clash with the
// block layer's).
#include "extfs/fuzz/e2_volume_device.h"

#include "base/lib/radix_tree.h"
#include "sched/rcu.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"

namespace kern {

namespace {
block_device_record* volume_dev;
}

file_block_device* e2_volume_device_open(const char* path, u32 minor) {
    u32 number = device_number_of(7, minor);
    file_block_device* disk = file_block_device_open(path, number, 0, false);
    volume_dev = disk ? block_device_get_by_number(number) : nullptr;
    return disk;
}

void e2_volume_device_close(file_block_device* disk) {
    block_completions_run();
    buffer_lookup_caches_invalidate();
    if (volume_dev)
        block_device_evict(volume_dev);
    volume_dev = nullptr;
    file_block_device_close(disk);
    radix_preload_drain();
    rcu_callbacks_run();
}

}  // namespace kern
