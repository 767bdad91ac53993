// Coherent DMA memory for devices without operations of their own, and managed resources.
// The fallback allocator takes whole pages and gives their physical address as the device
// address; memory the device's coherent mask cannot reach is retried from the DMA zone.
#include "base/device.h"

#include "base/linear_map.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/slab.h"

namespace kern {

namespace {

u64 fallback_mask = 0xffffff;

unsigned order_of_size(size_t size) {
    unsigned o = 0;
    while ((size_t(page_size) << o) < size) o++;
    return o;
}

struct resource_header {
    list_node link;
    device_release_fn release;
    u64 payload[];  // 8-aligned
};

resource_header* header_of(void* payload) {
    return reinterpret_cast<resource_header*>(static_cast<char*>(payload) - offsetof(resource_header, payload));
}

}  // namespace

device_record dma_fallback_device = {
    .name = "fallback",
    .dma_mask = &fallback_mask,
    .coherent_dma_mask = 0xffffff,
    .dma_ops = nullptr,
    .dma_pools = KERN_LIST_HEAD_INIT(dma_fallback_device.dma_pools),
    .resources_lock = SPINLOCK_INIT("fallback_resources"),
    .resources = KERN_LIST_HEAD_INIT(dma_fallback_device.resources),
};

void device_record_init(device_record* dev, const char* name) {
    dev->name = name;
    list_init(&dev->dma_pools);
    spinlock_init(&dev->resources_lock, "device_resources");
    list_init(&dev->resources);
}

void* dma_coherent_alloc(device_record* dev, size_t size, u64* handle, allocation_flags flags) {
    device_record* d = dev ? dev : &dma_fallback_device;
    if (!d->dma_mask) return nullptr;
    flags &= ~allocation_flags(alloc_dma | alloc_highmem | alloc_dma32);
    u64 mask = d->coherent_dma_mask;
    if (mask && mask <= 0xffffff) flags |= alloc_dma;
    if (d->dma_ops) return d->dma_ops->alloc_coherent ? d->dma_ops->alloc_coherent(d, size, handle, flags) : nullptr;
    unsigned order = order_of_size(size);
    for (;;) {
        void* p = pages_get_free_address(flags | alloc_zero, order);
        if (!p) return nullptr;
        u64 phys = virt_to_phys(p);
        if (!mask || phys + size - 1 <= mask) {
            *handle = phys;
            return p;
        }
        pages_free_by_address(p, order);
        if (flags & alloc_dma) return nullptr;
        flags |= alloc_dma;
    }
}

void dma_coherent_free(device_record* dev, size_t size, void* address, u64 handle) {
    device_record* d = dev ? dev : &dma_fallback_device;
    if (d->dma_ops) {
        if (d->dma_ops->free_coherent) d->dma_ops->free_coherent(d, size, address, handle);
        return;
    }
    pages_free_by_address(address, order_of_size(size));
}

void* device_resource_alloc(device_release_fn release, size_t size, allocation_flags flags) {
    auto* h = static_cast<resource_header*>(sized_alloc(sizeof(resource_header) + size, flags | alloc_zero));
    if (!h) return nullptr;
    list_init(&h->link);
    h->release = release;
    return h->payload;
}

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
