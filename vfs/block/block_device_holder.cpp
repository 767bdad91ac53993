// Holder links between a device and the stacked disks built on it: one counted link per disk.
// Disks of this system publish no slave or holder directories, so a link is kept only in the
// device's list; the directories follow once disks have them.
#include "base/block/block_layer.h"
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
};

holder_disk_link* link_find(block_device_record* dev, block_disk* disk) {
    for (list_node* l = dev->holder_disks.next; l != &dev->holder_disks; l = l->next) {
        auto* h = reinterpret_cast<holder_disk_link*>(reinterpret_cast<char*>(l) - offsetof(holder_disk_link, link));
        if (h->disk == disk)
            return h;
    }
    return nullptr;
}

}  // namespace

int block_device_holder_link(block_device_record* dev, block_disk* disk) {
    mutex_acquire(&dev->open_mutex);
    KERN_WARN_ONCE_IF(!dev->holder);
    int r = 0;
    if (holder_disk_link* h = link_find(dev, disk)) {
        h->count++;
    } else if (auto* n = static_cast<holder_disk_link*>(sized_alloc(sizeof(holder_disk_link), alloc_kernel))) {
        n->disk = disk;
        n->count = 1;
        list_add_tail(&n->link, &dev->holder_disks);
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
        list_del_init(&h->link);
        object_free(h);
    }
    mutex_release(&dev->open_mutex);
}

}  // namespace kern
