#pragma once
// The least of the device model that DMA users need: a device's DMA masks and operations, its
// list of small-block DMA pools and its managed resources (released with the device), the
// coherent allocation that serves devices without operations of their own, and the kernel
// object through which a device published in the object tree shows its files.
#include "base/kernel_object.h"
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

struct device_bus;
struct device_record;
struct kofs_group;

struct page_record;
struct scatter_list_entry;

// Allocate and free stay the first two slots: callers outside the direct table rely on them.
// Any member may be null; `supported` is consulted by the mask checks when present.
struct dma_operation_table {
    void* (*alloc_coherent)(device_record* dev, size_t size, u64* handle, allocation_flags flags);
    void (*free_coherent)(device_record* dev, size_t size, void* address, u64 handle);
    u64 (*map_page)(device_record* dev, page_record* page, u32 offset, size_t size, int direction, u32 attrs);
    int (*map_sg)(device_record* dev, scatter_list_entry* first, int count, int direction, u32 attrs);
    int (*supported)(device_record* dev, u64 mask);
};

struct device_record {
    const char* name;
    u64* dma_mask;           // null: the device does no DMA
    u64 coherent_dma_mask;
    const dma_operation_table* dma_ops;  // null: default_dma_ops_ptr
    list_node dma_pools;
    spinlock resources_lock;
    list_node resources;
    // In the object tree once its publisher added it (with kobj_plain_type: the record is the
    // driver's, never freed through the object); files of the device go in its directory.
    kernel_object object;
    // Devices added through device_add (base/device_bus.h): the bus they appear on, the
    // attribute groups made with their directory (null-terminated, or null), and the routine
    // that frees the record once the last reference goes.
    device_bus* bus;
    const kofs_group* const* groups;
    void (*release)(device_record* dev);
};

void device_record_init(device_record* dev, const char* name);

// Coherent memory: kernel address, with the device address in *handle; null on failure.
// Devices without operations of their own are served by default_dma_ops_ptr (the direct
// table: whole pages whose device address is their physical address).
void* dma_coherent_alloc(device_record* dev, size_t size, u64* handle, allocation_flags flags);
void dma_coherent_free(device_record* dev, size_t size, void* address, u64 handle);
// The device standing for "no device" (24-bit masks, the fallback operations).
extern device_record dma_fallback_device;

// Managed resources: a payload released (release(dev, payload)) when the device goes.
using device_release_fn = void (*)(device_record* dev, void* payload);
using device_match_fn = bool (*)(device_record* dev, void* payload, void* data);
void* device_resource_alloc(device_release_fn release, size_t size, allocation_flags flags);
void device_resource_free(void* payload);
void device_resource_add(device_record* dev, void* payload);
// Removes (without running its release) and frees the first matching resource: 0 or -2.
int device_resource_destroy(device_record* dev, device_release_fn release, device_match_fn match, void* data);
// Releases every resource, newest first.
void device_resources_release_all(device_record* dev);

}  // namespace kern
