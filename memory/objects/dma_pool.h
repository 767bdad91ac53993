#pragma once
// Small-block DMA pools: equal-sized blocks of device-coherent memory carved from whole chunks,
// with an optional boundary that no block crosses, listed per device.
#include "base/device.h"
#include "base/lib/list.h"
#include "base/spinlock.h"

namespace kern {

struct dma_small_pool_record {
    list_node chunks;
    spinlock lock;
    u32 block_size;
    device_record* device;
    u32 chunk_size;
    u32 boundary;
    char name[32];
    list_node device_link;
};

struct dma_pool_chunk_record {
    list_node link;
    char* address;
    u64 device_address;
    u32 in_use;
    u32 first_free;  // offset of the first free block; chunk size or more: none
};
static_assert(sizeof(dma_pool_chunk_record) == 28);

extern u32 dma_pool_bad_frees;  // frees reported and refused (statistics and tests)

dma_small_pool_record* dma_small_pool_create(const char* name, device_record* device, size_t block_size,
                                             size_t alignment, size_t boundary);
void dma_small_pool_destroy(dma_small_pool_record* pool);
void* dma_small_pool_alloc(dma_small_pool_record* pool, allocation_flags flags, u64* device_address);
void dma_small_pool_free(dma_small_pool_record* pool, void* address, u64 device_address);
dma_small_pool_record* dma_small_pool_create_managed(const char* name, device_record* device, size_t block_size,
                                                     size_t alignment, size_t boundary);
void dma_small_pool_destroy_managed(dma_small_pool_record* pool);
// The device's pool listing (at most 4096 bytes): bytes written.
int dma_pool_info_show(device_record* device, void* attribute, char* buffer);

}  // namespace kern
