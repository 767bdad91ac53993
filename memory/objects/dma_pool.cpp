// Small-block DMA pools. Each chunk threads its free blocks through their first words (the
// offset of the next free block; chunk size or more ends the chain). With a boundary, a block
// that would cross it starts at the boundary instead:
//
//   boundary 1024, blocks of 100:  0 100 .. 900 | 1024 1124 .. 1924 | 2048 ...
#include "memory/objects/dma_pool.h"

#include "base/hw.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/slab.h"
#include "pseudofs/kofs.h"
#include "sched/waits/mutex.h"

namespace kern {

// Hands out fixed-size blocks of coherent DMA memory, cut from chunks that are added on demand and
// kept until the pool is destroyed. Allocation takes the head of the first free chain it finds;
// freeing looks the chunk up by device address, checks the block and pushes it back on that chain.
// The pool's spinlock guards its chunk list, chains and in-use counts, while one mutex guards the
// pool lists of all devices and their listing file. The managed variants tie a pool to a resource
// of its device.
u32 dma_pool_bad_frees;

namespace {

// Taken before a pool's spinlock where both are needed, as in dma_pool_info_show. It can sleep, so
// it must not be acquired while a spinlock is held.
sleeping_mutex dma_pool_mutex = SLEEPING_MUTEX_INIT(dma_pool_mutex);

// v & (v - 1) clears the lowest set bit, so only a single-bit value gives zero: 12 & 11 is 8, 16 &
// 15 is 0. Zero would pass that test too and is ruled out first.
bool power_of_two(size_t v) { return v && !(v & (v - 1)); }

// The pool listing of a device in the object tree, there while the device has a pool.
long pool_listing_show(kernel_object* obj, kobj_attribute*, char* page) {
    return dma_pool_info_show(container_of(obj, device_record, object), nullptr, page);
}
kobj_attribute dma_pool_list_attr = {.attr = {.name = "pools", .mode = 0444}, .show = pool_listing_show, .store = nullptr};
bool device_published(const device_record* device) { return device->object.in_tree && device->object.dirent; }

// Reports name the pool; with a device through its error log.
#define pool_report(pool, ...)                                               \
    do {                                                                     \
        if ((pool)->device)                                                  \
            device_log_error((pool)->device, __VA_ARGS__);                   \
        else                                                                 \
            log_printf(KERN_ERR __VA_ARGS__);                                \
    } while (0)

// With blocks of 100 and a boundary of 1024, the block after 900 would run from 1000 to 1100, so
// the link at 900 names 1024 and the next limit becomes 2048. In a chunk of 4096 the link at 3972
// becomes 4096, which ends the chain.
void chain_build(dma_small_pool_record* pool, dma_pool_chunk_record* chunk) {
    u32 offset = 0, next_boundary = pool->boundary;
    do {
        u32 next = offset + pool->block_size;
        // Only a block that would pass the boundary moves to it; one that ends on it fits.
        if (next + pool->block_size > next_boundary) {
            next = next_boundary;
            next_boundary += pool->boundary;
        }
        *reinterpret_cast<u32*>(chunk->address + offset) = next;
        offset = next;
    } while (offset < pool->chunk_size);
}

// Called without the pool lock, since the flags may let the allocations sleep. The chunk comes
// back unlinked with all its blocks free; on failure nothing stays allocated.
dma_pool_chunk_record* chunk_new(dma_small_pool_record* pool, allocation_flags flags) {
    auto* chunk = static_cast<dma_pool_chunk_record*>(sized_alloc(sizeof(dma_pool_chunk_record), flags));
    if (!chunk) return nullptr;
    chunk->address = static_cast<char*>(dma_coherent_alloc(pool->device, pool->chunk_size, &chunk->device_address, flags));
    if (!chunk->address) {
        object_free(chunk);
        return nullptr;
    }
    chain_build(pool, chunk);
    chunk->in_use = 0;
    chunk->first_free = 0;
    return chunk;
}

// Whether `offset` starts a block of the layout chain_build makes.
bool block_start(const dma_small_pool_record* pool, u32 offset) {
    // With blocks of 100 and a boundary of 1024, offset 1124 lies 100 into its stretch and is a
    // start. Offset 1000 is a multiple of 100 too, but its block would end at 1100, past the
    // boundary, so it is none.
    u32 in_stretch = offset % pool->boundary;
    return in_stretch % pool->block_size == 0 && in_stretch + pool->block_size <= pool->boundary &&
           offset + pool->block_size <= pool->chunk_size;
}

// The caller holds the pool lock. The walk reads links only from free blocks, since the first word
// of a block in use belongs to its user; its cost grows with the number of free blocks in the
// chunk.
bool on_free_chain(const dma_small_pool_record* pool, const dma_pool_chunk_record* chunk, u32 offset) {
    for (u32 f = chunk->first_free; f < pool->chunk_size; f = *reinterpret_cast<const u32*>(chunk->address + f))
        if (f == offset) return true;
    return false;
}

}  // namespace

dma_small_pool_record* dma_small_pool_create(const char* name, device_record* device, size_t size, size_t align,
                                             size_t boundary) {
    if (align == 0) align = 1;
    if (!power_of_two(align) || size == 0 || size > 0x10000000) return nullptr;
    // A free block has to hold the u32 link of its chain, so four bytes is the minimum.
    if (size < 4) size = 4;
    // Rounds up to a multiple of the alignment, so blocks laid end to end stay aligned within the
    // chunk: size 10 with alignment 8 gives 16.
    size = (size + align - 1) & ~(align - 1);
    size_t chunk_size = size > 4096 ? size : 4096;
    if (boundary == 0) boundary = chunk_size;
    // A stretch must hold at least one block. As a power of two no smaller than the aligned size,
    // the boundary is also a multiple of the alignment, so a block moved to it stays aligned.
    if (boundary < size || !power_of_two(boundary)) return nullptr;
    auto* pool = static_cast<dma_small_pool_record*>(sized_alloc(80, alloc_kernel | alloc_zero));
    if (!pool) return nullptr;
    list_init(&pool->chunks);
    spinlock_init(&pool->lock, "dma_pool");
    pool->block_size = u32(size);
    pool->device = device;
    pool->chunk_size = u32(chunk_size);
    pool->boundary = u32(boundary);
    strlcpy(pool->name, name ? name : "", sizeof pool->name);
    // Makes the link valid on its own, so that destroy can unlink a pool that was never put on a
    // device's list.
    list_init(&pool->device_link);
    if (device) {
        mutex_acquire(&dma_pool_mutex);
        // Only the first pool of a published device creates the listing file. This happens before
        // the pool joins the list, so a failure has only the pool record to undo.
        if (list_empty(&device->dma_pools) && device_published(device)) {
            if (kofs_attr_file_create(&device->object, &dma_pool_list_attr.attr)) {
                mutex_release(&dma_pool_mutex);
                object_free(pool);
                return nullptr;
            }
        }
        list_add(&pool->device_link, &device->dma_pools);
        mutex_release(&dma_pool_mutex);
    }
    return pool;
}
// dma_small_pool_create allocates a fixed 80 bytes, so a record that outgrows them has to stop the
// build.
static_assert(sizeof(dma_small_pool_record) <= 80);

void dma_small_pool_destroy(dma_small_pool_record* pool) {
    if (!pool) return;
    // The pool leaves the device's list before anything is freed, because a listing walks that
    // list under the same mutex.
    mutex_acquire(&dma_pool_mutex);
    list_del_init(&pool->device_link);
    if (pool->device && list_empty(&pool->device->dma_pools) && device_published(pool->device))
        kofs_attr_file_remove(&pool->device->object, &dma_pool_list_attr.attr);
    mutex_release(&dma_pool_mutex);
    while (!list_empty(&pool->chunks)) {
        dma_pool_chunk_record* chunk = list_first_entry(&pool->chunks, dma_pool_chunk_record, link);
        list_del(&chunk->link);
        // Blocks of a busy chunk may still be in use by a driver or the device, so its DMA memory
        // is left allocated and only the chunk record is freed.
        if (chunk->in_use) {
            pool_report(pool, "dma pool %s destroyed with blocks of chunk %p busy\n", pool->name,
                        static_cast<void*>(chunk->address));
        } else {
            if (!irqs_enabled()) log_printf(KERN_WARNING "dma pool %s: freed with interrupts off\n", pool->name);
            dma_coherent_free(pool->device, pool->chunk_size, chunk->address, chunk->device_address);
        }
        object_free(chunk);
    }
    object_free(pool);
}

void* dma_small_pool_alloc(dma_small_pool_record* pool, allocation_flags flags, u64* device_address) {
    u32 irq = spinlock_acquire_irqsave(&pool->lock);
    dma_pool_chunk_record* chunk = nullptr;
    list_for_each_entry(c, &pool->chunks, dma_pool_chunk_record, link) {
        if (c->first_free < pool->chunk_size) {
            chunk = c;
            break;
        }
    }
    if (!chunk) {
        // The lock is dropped because chunk_new may sleep. Two callers can get here together and
        // each add a chunk; each then takes its block from its own chunk, which no one else could
        // see before the lock was taken again.
        spinlock_release_irqrestore(&pool->lock, irq);
        chunk = chunk_new(pool, flags);
        if (!chunk) return nullptr;
        irq = spinlock_acquire_irqsave(&pool->lock);
        list_add(&chunk->link, &pool->chunks);
    }
    u32 offset = chunk->first_free;
    chunk->in_use++;
    // The link must be read before the block is handed out, as its user may overwrite it. In a
    // fresh chunk with blocks of 100, offset 0 is returned and first_free becomes 100.
    chunk->first_free = *reinterpret_cast<u32*>(chunk->address + offset);
    *device_address = chunk->device_address + offset;
    spinlock_release_irqrestore(&pool->lock, irq);
    return chunk->address + offset;
}

void dma_small_pool_free(dma_small_pool_record* pool, void* address, u64 device_address) {
    u32 irq = spinlock_acquire_irqsave(&pool->lock);
    dma_pool_chunk_record* chunk = nullptr;
    list_for_each_entry(c, &pool->chunks, dma_pool_chunk_record, link) {
        if (device_address >= c->device_address && device_address < c->device_address + pool->chunk_size) {
            chunk = c;
            break;
        }
    }
    const char* why = nullptr;
    u32 offset = 0;
    if (!chunk) {
        why = "in no chunk";
    } else {
        // An address below the chunk wraps to a large offset, which cannot match the device
        // offset, since that is below the chunk size.
        offset = u32(uptr(address) - uptr(chunk->address));
        // The two addresses must name the same block, a block start, one that is in use.
        if (u64(offset) != device_address - chunk->device_address || !block_start(pool, offset))
            why = "not matching its device address";
        else if (on_free_chain(pool, chunk, offset))
            why = "already free";
    }
    if (why) {
        // A refused free changes nothing in the pool except this shared counter. The report is
        // written after the lock is released.
        dma_pool_bad_frees++;
        spinlock_release_irqrestore(&pool->lock, irq);
        pool_report(pool, "dma pool %s: free of %p (device address %#llx) %s\n", pool->name, address,
                    static_cast<unsigned long long>(device_address), why);
        return;
    }
    chunk->in_use--;
    *reinterpret_cast<u32*>(chunk->address + offset) = chunk->first_free;
    // The freed block becomes the head of the chain, so it is the next one this chunk hands out.
    chunk->first_free = offset;
    spinlock_release_irqrestore(&pool->lock, irq);
}

namespace {

// The payload holds a pointer to the pool, not the pool itself, hence the extra dereference here
// and in managed_match.
void managed_release(device_record*, void* payload) { dma_small_pool_destroy(*static_cast<dma_small_pool_record**>(payload)); }
bool managed_match(device_record*, void* payload, void* data) {
    return *static_cast<dma_small_pool_record**>(payload) == data;
}

}  // namespace

dma_small_pool_record* dma_small_pool_create_managed(const char* name, device_record* device, size_t size,
                                                     size_t align, size_t boundary) {
    // The resource is allocated before the pool, so once the pool exists no step is left that can
    // fail. Without a device the resource is freed again and the caller gets an unmanaged pool.
    void* res = device_resource_alloc(managed_release, 4, alloc_kernel);
    if (!res) return nullptr;
    dma_small_pool_record* pool = dma_small_pool_create(name, device, size, align, boundary);
    if (pool && device) {
        *static_cast<dma_small_pool_record**>(res) = pool;
        device_resource_add(device, res);
    } else {
        device_resource_free(res);
    }
    return pool;
}

void dma_small_pool_destroy_managed(dma_small_pool_record* pool) {
    // The resource is taken off the device first, so that a later release of the device's
    // resources does not destroy the pool a second time. The pool must not be null here, unlike in
    // dma_small_pool_destroy.
    if (pool->device && device_resource_destroy(pool->device, managed_release, managed_match, pool))
        log_printf(KERN_WARNING "dma pool %s: no managed resource found\n", pool->name);
    dma_small_pool_destroy(pool);
}

int dma_pool_info_show(device_record* device, void*, char* buffer) {
    constexpr u32 limit = 4096;
    u32 used = u32(snprintf(buffer, limit, "pool info - 0.1\n"));
    // Held for the whole walk, so no pool can leave the list and be freed while its row is
    // written. Each pool's spinlock is held only while its chunks are counted, not during
    // formatting.
    mutex_acquire(&dma_pool_mutex);
    list_for_each_entry(pool, &device->dma_pools, dma_small_pool_record, device_link) {
        u32 chunks = 0, blocks = 0;
        {
            spinlock_irq_guard g(pool->lock);
            list_for_each_entry(c, &pool->chunks, dma_pool_chunk_record, link) {
                chunks++;
                blocks += c->in_use;
            }
        }
        int n = snprintf(buffer + used, limit - used, "%-16s %4u %4u %4u %2u\n", pool->name, blocks,
                         chunks * (pool->chunk_size / pool->block_size), pool->block_size, chunks);
        // snprintf returns the length the row needed, so a result reaching the limit means it was
        // cut. The listing then ends at 4095 characters and later pools are left out.
        if (n < 0 || used + u32(n) >= limit) {
            used = limit - 1;
            break;
        }
        used += u32(n);
    }
    mutex_release(&dma_pool_mutex);
    return int(used);
}

}  // namespace kern
