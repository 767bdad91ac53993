// The device cache against what happens to the disk under it: dropping it, invalidating it on
// a media change or resize, re-reading the capacity, and syncing whatever is mounted there.
#include "base/block/block_layer.h"
#include "base/log.h"
#include "memory/pages/page_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_device_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"
#include "vfs/writeback/sync_calls.h"

namespace kern {

namespace {

bool has_pages(const block_device_record* dev) {
    return __atomic_load_n(&dev->inode->mapping->page_count, __ATOMIC_ACQUIRE) != 0;
}

void sb_lookup_release(superblock_record* sb) {
    rw_sem_release_read(&sb->umount_sem);
    sb_put(sb);
}

}  // namespace

int block_device_fs_sync(block_device_record* dev) {
    if (superblock_record* sb = sb_get_by_block_device(dev)) {
        int r = fs_superblock_sync(sb);
        sb_lookup_release(sb);
        return r;
    }
    return block_device_sync(dev);
}

void block_device_cache_kill(block_device_record* dev) {
    // Pages still used by a mounted file system's buffers stay; every clean one goes.
    if (has_pages(dev)) {
        buffer_lookup_caches_invalidate();
        mapping_drop_clean_pages(dev->inode->mapping);
    }
}

void block_device_cache_invalidate(block_device_record* dev) {
    if (!has_pages(dev))
        return;
    buffer_lookup_caches_invalidate();
    // Pages parked on per-CPU lists still count as used.
    percpu_lists_drain_all();
    mapping_drop_clean_pages(dev->inode->mapping);
}

int block_device_caches_invalidate(block_device_record* dev, bool kill_dirty) {
    int r = 0;
    if (superblock_record* sb = sb_get_by_block_device(dev)) {
        direntry_sb_shrink_all(sb);
        if (inode_invalidate_all(sb, kill_dirty))
            r = -ebusy;
        sb_lookup_release(sb);
    }
    block_device_cache_invalidate(dev);
    return r;
}

void block_device_flush_disk(block_device_record* dev, bool kill_dirty) {
    if (block_device_caches_invalidate(dev, kill_dirty)) {
        char name[48];
        log_printf(KERN_WARNING "block: busy inodes on changed media or resized disk %s\n",
                   block_device_name(dev, name));
    }
    block_disk* disk = dev->disk;
    if (disk && disk_partitionable(disk))
        dev->invalidated = 1;
}

int block_device_media_check(block_device_record* dev) {
    block_disk* disk = dev->disk;
    if (!disk)
        return 0;
    u32 events = disk_events_clear(disk, event_media_change | event_eject_request);
    if (!(events & event_media_change))
        return 0;
    block_device_flush_disk(dev, true);
    if (disk->ops->revalidate)
        disk->ops->revalidate(disk);
    return 1;
}

int block_device_revalidate(block_disk* disk) {
    int r = disk->ops && disk->ops->revalidate ? disk->ops->revalidate(disk) : 0;
    block_device_record* dev = block_device_get_by_number(disk->device_number);
    if (!dev)
        return r;
    mutex_acquire(&dev->open_mutex);
    s64 now = s64(disk->capacity) * 512, before = inode_size_read(dev->inode);
    if (now != before) {
        char name[48];
        log_printf(KERN_INFO "block: %s changed size from %lld to %lld bytes\n", block_device_name(dev, name),
                   before, now);
        block_device_size_set(dev, now);
        block_device_flush_disk(dev, false);
    }
    // The table is read again by whoever opens the disk next, not here under the open.
    mutex_release(&dev->open_mutex);
    block_device_put(dev);
    return r;
}

}  // namespace kern
