// Holder links between a device and the stacked disks built on it: one counted link per disk,
// shown as holders/<disk> in the device's directory and slaves/<device> in the disk's. The
// count is kept also when the directories are not published, so unlinks stay balanced.
#include "base/block/block_layer.h"
#include "base/block/disk_files.h"
#include "base/log.h"
#include "core/log/warn.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_device_file.h"

namespace kern {

namespace {

struct holder_disk_link {
    list_node link;
    block_disk* disk;
    s32 count;
    bool published;  // its two directory links exist
};

holder_disk_link* link_find(block_device_record* dev, block_disk* disk) {
    for (list_node* l = dev->holder_disks.next; l != &dev->holder_disks; l = l->next) {
        auto* h = reinterpret_cast<holder_disk_link*>(reinterpret_cast<char*>(l) - offsetof(holder_disk_link, link));
        if (h->disk == disk)
            return h;
    }
    return nullptr;
}

u32 partition_of(const block_device_record* dev) {
    return dev->disk ? dev->device_number - dev->disk->device_number : 0;
}

}  // namespace

int block_device_holder_link(block_device_record* dev, block_disk* disk) {
    mutex_acquire(&dev->open_mutex);
    KERN_WARN_ONCE_IF(!dev->holder);
    int r = 0;
    if (holder_disk_link* h = link_find(dev, disk)) {
        h->count++;
    } else if (auto* n = static_cast<holder_disk_link*>(sized_alloc(sizeof(holder_disk_link), alloc_kernel))) {
        r = block_disk_holder_links_add(dev->disk, partition_of(dev), disk);
        n->published = r == 0;
        if (r == 1) {
            char name[40];
            log_printf(KERN_WARNING "block: %s holds %s without directories to show it\n", disk->name,
                       block_device_name(dev, name));
            r = 0;
        }
        if (r == 0) {
            n->disk = disk;
            n->count = 1;
            list_add_tail(&n->link, &dev->holder_disks);
        } else {
            object_free(n);
        }
    } else {
        r = -enomem;
    }
    mutex_release(&dev->open_mutex);
    return r;
}

void block_device_holder_unlink(block_device_record* dev, block_disk* disk) {
    mutex_acquire(&dev->open_mutex);
    holder_disk_link* h = link_find(dev, disk);
    KERN_WARN_ONCE_IF(!h);
    if (h && --h->count == 0) {
        if (h->published)
            block_disk_holder_links_remove(dev->disk, partition_of(dev), disk);
        list_del_init(&h->link);
        object_free(h);
    }
    mutex_release(&dev->open_mutex);
}

}  // namespace kern
