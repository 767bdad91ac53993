// Coherent DMA memory through the device's operations (the direct table for devices without
// their own), and managed resources.
#include "base/device.h"

#include "memory/objects/slab.h"
#include "x86/dma/dma_direct.h"

namespace kern {

namespace {

// dma_mask is a pointer, so the fallback device needs a variable to point to; null there would
// make dma_coherent_alloc refuse it.
u64 fallback_mask = 0xffffff;

// Sits directly in front of the payload in one block. Callers hold only the payload pointer, and
// release also serves to tell kinds of resource apart.
struct resource_header {
    list_node link;
    device_release_fn release;
    u64 payload[];  // 8-aligned
};

// Valid only for a pointer that device_resource_alloc returned.
resource_header* header_of(void* payload) {
    return reinterpret_cast<resource_header*>(static_cast<char*>(payload) - offsetof(resource_header, payload));
}

}  // namespace

// Lists and lock are initialized statically, so the device is usable without a call to
// device_record_init.
device_record dma_fallback_device = {
    .name = "fallback",
    .dma_mask = &fallback_mask,
    .coherent_dma_mask = 0xffffff,
    .dma_ops = nullptr,
    .dma_pools = KERN_LIST_HEAD_INIT(dma_fallback_device.dma_pools),
    .resources_lock = SPINLOCK_INIT("fallback_resources"),
    .resources = KERN_LIST_HEAD_INIT(dma_fallback_device.resources),
};

// Leaves the masks, dma_ops and the other members alone; the caller must have zeroed or set them.
void device_record_init(device_record* dev, const char* name) {
    dev->name = name;
    list_init(&dev->dma_pools);
    spinlock_init(&dev->resources_lock, "device_resources");
    list_init(&dev->resources);
}

void* dma_coherent_alloc(device_record* dev, size_t size, u64* handle, allocation_flags flags) {
    device_record* d = dev ? dev : &dma_fallback_device;
    if (!d->dma_mask) return nullptr;
    // The device's masks choose the zone, not the caller.
    flags &= ~allocation_flags(alloc_dma | alloc_highmem | alloc_dma32);
    const dma_operation_table* ops = d->dma_ops ? d->dma_ops : default_dma_ops_ptr;
    return ops->alloc_coherent ? ops->alloc_coherent(d, size, handle, flags) : nullptr;
}

// Chooses the table the same way as the allocation did, so dma_ops must not change while memory is
// outstanding.
void dma_coherent_free(device_record* dev, size_t size, void* address, u64 handle) {
    device_record* d = dev ? dev : &dma_fallback_device;
    const dma_operation_table* ops = d->dma_ops ? d->dma_ops : default_dma_ops_ptr;
    if (ops->free_coherent) ops->free_coherent(d, size, address, handle);
}

void* device_resource_alloc(device_release_fn release, size_t size, allocation_flags flags) {
    auto* h = static_cast<resource_header*>(sized_alloc(sizeof(resource_header) + size, flags | alloc_zero));
    if (!h) return nullptr;
    list_init(&h->link);
    h->release = release;
    return h->payload;
}

// Does not unlink, so the payload must not be on a device's list; device_resource_destroy handles
// one that is.
void device_resource_free(void* payload) {
    if (payload) object_free(header_of(payload));
}

void device_resource_add(device_record* dev, void* payload) {
    spinlock_irqsave_guard g(dev->resources_lock);
    list_add_tail(&header_of(payload)->link, &dev->resources);
}

int device_resource_destroy(device_record* dev, device_release_fn release, device_match_fn match, void* data) {
    resource_header* found = nullptr;
    {
        spinlock_irqsave_guard g(dev->resources_lock);
        list_for_each_entry(h, &dev->resources, resource_header, link) {
            // match runs under the spinlock with interrupts off: it must not sleep or use this
            // device's resource calls. A null match takes the oldest resource with this release.
            if (h->release == release && (!match || match(dev, h->payload, data))) {
                found = h;
                list_del(&h->link);
                break;
            }
        }
    }
    if (!found) return -enoent;
    object_free(found);
    return 0;
}

void device_resources_release_all(device_record* dev) {
    for (;;) {
        resource_header* h;
        {
            // The lock is taken afresh for each entry and dropped before release runs, so a
            // release routine may itself add or destroy resources of this device. Whatever it adds
            // is released by a later pass.
            spinlock_irqsave_guard g(dev->resources_lock);
            if (list_empty(&dev->resources)) return;
            h = list_last_entry(&dev->resources, resource_header, link);
            list_del(&h->link);
        }
        h->release(dev, h->payload);
        object_free(h);
    }
}

}  // namespace kern
