#pragma once
// DMA on this platform has no address translation: a device's bus address is the physical
// address. Every driver's mask setting goes through the checks here, and the direct operation
// table serves every device (default_dma_ops_ptr).
#include "base/device.h"
#include "base/lib/scatter_list.h"

namespace kern {

struct page_record;

// When above 0, masks wider than 32 bits are refused. When set, masks of 40 bits or more are
// refused so that the device stays with 32-bit addressing.
extern s32 dma_dac_forbidden;
extern s32 dma_sac_forced;

// 1 when a device with this mask can be served, else 0.
int dma_ops_supported(device_record* dev, u64 mask);
// 0, or -5 when the device has no mask pointer or the mask cannot be served.
int dma_mask_set(device_record* dev, u64 mask);

// Zeroed whole pages under the device's coherent mask (32 bits, or the 16 MB zone when the
// flags ask for it and no mask is set); retried once from the 16 MB zone when they land above
// a narrower mask. Null when none fits.
void* dma_coherent_alloc_generic(device_record* dev, size_t size, u64* bus, allocation_flags flags);
void dma_direct_free_coherent(device_record* dev, size_t size, void* address, u64 bus);
// 1 when [bus, bus + size) is reachable by the device (or there is no device). A miss of a mask
// of 32 bits or more is logged with the operation's name.
int dma_direct_address_check(const char* op, device_record* dev, u64 bus, size_t size);
// Bus address of the page's bytes, 0 when the device cannot reach them.
u64 dma_direct_map_page(device_record* dev, page_record* page, u32 offset, size_t size, int direction, u32 attrs);
// Fills every entry's DMA address and length; count, or 0 when one is out of reach.
int dma_direct_map_sg(device_record* dev, scatter_list_entry* first, int count, int direction, u32 attrs);

extern const dma_operation_table dma_direct_operations;
extern const dma_operation_table* default_dma_ops_ptr;

// Where the generic allocation takes its pages; tests put a fake allocator here.
struct dma_page_source {
    void* (*alloc)(allocation_flags flags, unsigned order);
    void (*free)(const void* address, unsigned order);
    u64 (*physical)(const void* address);
};
extern dma_page_source dma_pages;

}  // namespace kern
