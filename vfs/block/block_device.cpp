// Block-device records: lookup by device number, the link from device-file inodes, the block
// limit, and the write-out of the device cache.
#include "vfs/block/block_device.h"
#include "vfs/writeback/sync_calls.h"
#include "vfs/writeback/writeback.h"

#include "base/block/block_layer.h"
#include "base/lib/string.h"
#include "core/log/warn.h"
#include "memory/pages/page_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_page_io.h"
#include "vfs/block/direct_io.h"
#include "vfs/block/async_request.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/superblock.h"

namespace kern {

spinlock block_device_list_lock = SPINLOCK_INIT("block_devices");
bool block_device_alloc_fails;

namespace {

list_node all_devices = {&all_devices, &all_devices};

// Blocks of the device cache map to themselves, up to the end of the device: past it a read
// finds a hole and a write fails.
int block_device_map_block(inode_record* inode, u64 block, block_buffer* b, int create) {
    block_device_record* dev = inode->block_device;
    if (block >= block_device_max_block(dev))
        return create ? -eio : 0;
    b->device = dev;
    b->block_number = block;
    bb_set(b, bb_mapped);
    return 0;
}

// The multi-block form for direct I/O: as many blocks as asked, clipped at the device end.
int block_device_map_blocks(inode_record* inode, u64 block, block_buffer* b, int create) {
    block_device_record* dev = inode->block_device;
    u64 max = block_device_max_block(dev);
    u64 n = b->size >> inode->block_bits;
    if (block + n > max) {
        n = block < max ? max - block : 0;
        if (n == 0 && create)
            return -eio;
    }
    b->device = dev;
    b->block_number = block;
    b->size = u32(n << inode->block_bits);
    if (n > 0)
        bb_set(b, bb_mapped);
    return 0;
}

long block_device_direct_io(int rw, void* request, const void* segments, s64 pos, u32 count) {
    auto* r = static_cast<async_request*>(request);
    inode_record* inode = r->file->mapping->owner;
    return direct_io_entry(rw, r, inode, inode->block_device, static_cast<const io_segment*>(segments), pos, count,
                           block_device_map_blocks, nullptr, nullptr, 0);
}

int block_device_write_page(page_record* page, writeout_request* wbc) {
    return block_page_write_full(page, block_device_map_block, wbc);
}
int block_device_read_page(void*, page_record* page) { return block_page_read_full(page, block_device_map_block); }

// Writes through a device file go into the device cache like a file's into its own.
int block_device_write_begin(open_file*, file_mapping_record* m, s64 pos, u32 len, u32 flags, page_record** page,
                             void**) {
    return block_write_begin_page(m, pos, len, flags, page, block_device_map_block);
}
int block_device_write_end(open_file*, file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page,
                           void*) {
    u32 done = block_write_finish(m, pos, len, copied, page);
    page_unlock_and_wake(page);
    page_ref_drop(page);
    return int(done);
}

}  // namespace

// A file system mounted on the device may hold the page's buffers (a journal keeps blocks it
// has yet to commit or checkpoint): it decides whether they may go. A reference keeps its
// superblock and the unmount lock, shared, keeps it from being torn down while it answers. The
// hook must not wait for that lock (reclaim inside an unmount or remount may come here): while
// it is taken the page stays.
int block_device_release_page(page_record* page, allocation_flags flags) {
    file_mapping_record* m = page_mapping(page);
    block_device_record* dev = m ? inode_to_block_device(m->owner) : nullptr;
    superblock_record* sb = nullptr;
    if (dev) {
        // The unmount clears the device's pointer before it lets its reference go.
        spinlock_acquire(&superblock_list_lock);
        sb = static_cast<superblock_record*>(__atomic_load_n(&dev->mounted_superblock, __ATOMIC_ACQUIRE));
        if (sb)
            sb->count++;
        spinlock_release(&superblock_list_lock);
    }
    if (!sb)
        return page_buffers_try_free(page);
    int r = 0;
    if (rw_sem_try_read(&sb->umount_sem)) {
        r = sb->ops && sb->ops->release_block_page ? sb->ops->release_block_page(sb, page, flags)
                                                   : page_buffers_try_free(page);
        rw_sem_release_read(&sb->umount_sem);
    }
    sb_put(sb);
    return r;
}

namespace {

// The device cache: pages carry buffers, and dirtying goes through them.
const file_mapping_operation_table device_mapping_ops = {
    .write_page = block_device_write_page,
    .read_page = block_device_read_page,
    .set_page_dirty = page_buffers_mark_dirty,
    .write_begin = block_device_write_begin,
    .write_end = block_device_write_end,
    .release_private = block_device_release_page,
    .direct_io = block_device_direct_io,
};

block_device_record* record_of(list_node* l) {
    return reinterpret_cast<block_device_record*>(reinterpret_cast<char*>(l) - offsetof(block_device_record, all_link));
}

block_device_record* find_locked(u32 number) {
    for (list_node* l = all_devices.next; l != &all_devices; l = l->next) {
        block_device_record* d = record_of(l);
        if (d->device_number == number) {
            __atomic_fetch_add(&d->inode->use_count, 1, __ATOMIC_ACQ_REL);
            return d;
        }
    }
    return nullptr;
}

u8 bits_of(u32 size) { return u8(__builtin_ctz(size)); }

}  // namespace

block_device_record* block_device_get_by_number(u32 number) {
    {
        spinlock_guard g(&block_device_list_lock);
        if (block_device_record* d = find_locked(number))
            return d;
    }
    if (block_device_alloc_fails)
        return nullptr;
    auto* o = static_cast<block_device_object*>(sized_alloc(sizeof(block_device_object), alloc_kernel | alloc_zero));
    if (!o)
        return nullptr;
    block_device_record* d = &o->record;
    mutex_init(&d->open_mutex);
    mutex_init(&d->freeze_mutex);
    list_init(&d->inode_list);
    list_init(&d->holder_disks);
    list_init(&d->all_link);
    d->device_number = number;
    d->inode = &o->inode;
    d->containing = nullptr;
    d->mounted_superblock = nullptr;
    u32 part = 0;
    d->disk = block_disk_lookup(number, &part);
    d->queue = d->disk ? d->disk->queue : nullptr;
    u32 logical = d->queue && d->queue->logical_block_size ? d->queue->logical_block_size : 512;
    u32 bs = logical > 1024 ? logical : 1024;
    inode_init_once_fields(&o->inode);
    inode_init_fields(nullptr, &o->inode);
    o->inode.mode = inode_mode_block_device;
    o->inode.block_bits = bits_of(bs);
    o->inode.data.flags = (o->inode.data.flags & ~mapping_alloc_mask) | 0x200d0;
    o->inode.data.ops = &device_mapping_ops;
    o->inode.device_number = number;
    o->inode.block_device = d;
    if (d->queue)
        o->inode.data.backing_device = &d->queue->backing;
    d->block_size = 1u << o->inode.block_bits;
    if (d->disk && part == 0) {
        inode_size_write(&o->inode, s64(d->disk->capacity) * 512);
        // The first open of a whole disk reads its partition table.
        d->invalidated = disk_partitionable(d->disk);
    } else if (d->disk) {
        const disk_partition_record* p = disk_partition_find(d->disk, part);
        inode_size_write(&o->inode, p ? s64(p->count) * 512 : 0);
    }
    spinlock_guard g(&block_device_list_lock);
    if (block_device_record* other = find_locked(number)) {
        // Lost a race with another creator: theirs stands.
        object_free(o);
        return other;
    }
    list_add_tail(&d->all_link, &all_devices);
    return d;
}

block_device_record* block_device_of_inode(inode_record* inode) {
    {
        spinlock_guard g(&block_device_list_lock);
        if (inode->block_device) {
            block_device_hold(inode->block_device);
            return inode->block_device;
        }
    }
    block_device_record* d = block_device_get_by_number(inode->device_number);
    if (!d)
        return err_ptr<block_device_record>(-enomem);
    spinlock_guard g(&block_device_list_lock);
    if (!inode->block_device) {
        block_device_hold(d);
        inode->block_device = d;
        inode->mapping = d->inode->mapping;
        list_add(&inode->device_link, &d->inode_list);
    }
    return d;
}

void block_device_hold(block_device_record* dev) { __atomic_fetch_add(&dev->inode->use_count, 1, __ATOMIC_ACQ_REL); }

void block_device_put(block_device_record* dev) {
    // The record lives on while its cache may hold pages; eviction comes with the inode cache.
    KERN_WARN_IF(__atomic_sub_fetch(&dev->inode->use_count, 1, __ATOMIC_ACQ_REL) < 0);
}

void block_device_forget(inode_record* inode) {
    block_device_record* d = nullptr;
    {
        spinlock_guard g(&block_device_list_lock);
        if (inode->block_device) {
            d = inode->block_device;
            list_del_init(&inode->device_link);
            inode->block_device = nullptr;
            inode->mapping = &inode->data;
        }
    }
    if (d && d->inode != inode)
        block_device_put(d);
}

u64 block_device_max_block(const block_device_record* dev) {
    s64 size = inode_size_read(dev->inode);
    if (size == 0)
        return ~0ull;
    return u64(size) >> dev->inode->block_bits;
}

int block_device_set_block_size(block_device_record* dev, u32 size) {
    u32 logical = dev->queue && dev->queue->logical_block_size ? dev->queue->logical_block_size : 512;
    if (size < 512 || size > page_size || (size & (size - 1)) || size < logical)
        return -einval;
    dev->block_size = size;
    dev->inode->block_bits = bits_of(size);
    return 0;
}

int block_device_sync_core(block_device_record* dev, int wait) {
    if (!dev)
        return 0;
    if (!wait)
        return mapping_writeout_start(dev->inode->mapping);
    int err = mapping_writeout_wait(dev->inode->mapping);
    // A waiting sync ends with a cache flush: what it waited for is then on stable media.
    int flush = block_device_cache_flush(dev);
    return err ? err : flush;
}

int block_device_sync(block_device_record* dev) { return block_device_sync_core(dev, 1); }

u32 block_device_pages_total() {
    u32 n = 0;
    spinlock_guard g(&block_device_list_lock);
    for (list_node* l = all_devices.next; l != &all_devices; l = l->next)
        n += record_of(l)->inode->data.page_count;
    return n;
}

}  // namespace kern

namespace kern {

u32 mapping_drop_clean_pages(file_mapping_record* m) {
    u32 dropped = 0;
    page_record* batch[14];
    u32 index = 0;
    for (;;) {
        u32 n = page_cache_find_batch(m, index, 14, batch);
        if (n == 0)
            break;
        for (u32 i = 0; i < n; ++i) {
            page_record* p = batch[i];
            index = p->index + 1;
            page_lock(p);
            if (page_mapping(p) == m && !page_flag_test(p, pg_dirty) && !page_flag_test(p, pg_writeback) &&
                (!page_has_buffers(p) || page_release_private(p, 0))) {
                page_cache_delete(p);
                ++dropped;
            }
            page_unlock_and_wake(p);
            page_ref_drop(p);
        }
        if (index == 0)
            break;
    }
    return dropped;
}

int block_device_evict(block_device_record* dev) {
    // The cache's pages and buffers point into the record: it goes only once they are gone.
    // Dirty blocks are written first so that nothing is lost; what the lookup caches hold
    // is let go.
    file_mapping_record* m = dev->inode->mapping;
    mapping_writeout_wait(m);
    buffer_lookup_caches_invalidate();
    mapping_drop_clean_pages(m);
    if (__atomic_load_n(&m->page_count, __ATOMIC_ACQUIRE))
        return -ebusy;  // still in use: the record stays where lookups find it
    {
        spinlock_guard g(&block_device_list_lock);
        list_del_init(&dev->all_link);
        while (!list_empty(&dev->inode_list)) {
            inode_record* i = reinterpret_cast<inode_record*>(reinterpret_cast<char*>(dev->inode_list.next) -
                                                              offsetof(inode_record, device_link));
            list_del_init(&i->device_link);
            i->block_device = nullptr;
            i->mapping = &i->data;
        }
    }
    inode_writeback_list_remove(dev->inode);
    io_wait_bit_clear(&dev->inode->state, 7);  // a flusher still writing it finishes first
    object_free(reinterpret_cast<block_device_object*>(dev));
    return 0;
}

}  // namespace kern
