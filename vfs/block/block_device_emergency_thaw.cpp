// The emergency thaw: every file system frozen on a device is thawed, as often as it was
// frozen, from the system work queue.
#include "base/lib/format.h"
#include "base/block/block_layer.h"
#include "base/log.h"
#include "memory/objects/sized_alloc.h"
#include "sched/work/work_queue.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_device_file.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

struct thaw_job {
    work_item work;
};

// The devices are collected first and thawed outside the walk: a thaw looks the superblock up
// again itself, and the walk must not hold it meanwhile.
constexpr u32 thaw_batch = 32;
struct device_batch {
    block_device_record* devices[thaw_batch];
    u32 count;
    bool more;
};

void collect(superblock_record* sb, void* arg) {
    auto* b = static_cast<device_batch*>(arg);
    block_device_record* dev = sb->block_device;
    if (!dev || !__atomic_load_n(&dev->freeze_count, __ATOMIC_ACQUIRE))
        return;
    for (u32 i = 0; i < b->count; i++)
        if (b->devices[i] == dev)
            return;
    if (b->count == thaw_batch) {
        b->more = true;
        return;
    }
    block_device_hold(dev);
    b->devices[b->count++] = dev;
}

void thaw_work(work_item* w) {
    for (;;) {
        device_batch b{};
        sb_iterate(collect, &b);
        bool progress = false;
        for (u32 i = 0; i < b.count; i++) {
            block_device_record* dev = b.devices[i];
            char name[48];
            // Stops at the first failure for this device.
            while (block_device_thaw(dev, nullptr) == 0) {
                log_printf(KERN_WARNING "Emergency thaw on %s\n", block_device_name(dev, name));
                progress = true;
            }
            block_device_put(dev);
        }
        if (!b.more || !progress)
            break;
    }
    object_free(reinterpret_cast<thaw_job*>(w));
    log_printf(KERN_WARNING "Emergency thaw complete\n");
}

}  // namespace

void emergency_thaw_request() {
    auto* job = static_cast<thaw_job*>(sized_alloc(sizeof(thaw_job), alloc_atomic));
    if (!job)
        return;
    work_item_init(&job->work, thaw_work);
    system_work_enqueue(&job->work);
}

}  // namespace kern
