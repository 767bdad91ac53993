// Mask checks and the direct DMA operations. Without an address-translation unit a bus
// address is the physical address, so a mapping only checks that the device can reach it.
#include "x86/dma/dma_direct.h"

#include "base/linear_map.h"
#include "base/log.h"
#include "core/log/warn.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"

namespace kern {

// Allocation and mapping both come down to one test: whether the last byte of a physical range
// lies within a device's mask. dma_mask_set stores a mask only after dma_ops_supported accepts it,
// and the map functions compare against the device's streaming mask, while coherent allocation
// uses the separate coherent mask. The two switches here narrow which masks are accepted.
s32 dma_dac_forbidden;
s32 dma_sac_forced;

namespace {

constexpr u64 mask_24 = 0xffffff, mask_32 = 0xffffffff, mask_40 = 0xffffffffffull;

unsigned order_of_size(size_t size) {
    unsigned o = 0;
    while ((size_t(page_size) << o) < size) o++;
    return o;
}

// The cast comes before the shift: frame 0x100000 is address 0x100000000, which 32 bits would cut
// to 0.
u64 page_physical(const page_record* page) { return u64(page_to_pfn(page)) << page_shift; }

const dma_operation_table* ops_of(const device_record* dev) {
    return dev && dev->dma_ops ? dev->dma_ops : default_dma_ops_ptr;
}

}  // namespace

dma_page_source dma_pages = {
    .alloc = pages_get_free_address,
    .free = pages_free_by_address,
    .physical = [](const void* a) { return u64(virt_to_phys(a)); },
};

int dma_ops_supported(device_record* dev, u64 mask) {
    // Tested ahead of the device's own hook, so this switch binds it too. The checks after the
    // hook do not run when there is one.
    if (mask > mask_32 && dma_dac_forbidden > 0) {
        device_log_info(dev, "DMA above 4 GB is switched off; mask %#llx refused\n", mask);
        return 0;
    }
    const dma_operation_table* ops = ops_of(dev);
    if (ops && ops->supported) return ops->supported(dev, mask);
    if (mask <= mask_32 && mask < mask_24) return 0;
    if (dma_sac_forced && mask >= mask_40) {
        device_log_info(dev, "32-bit DMA forced; mask %#llx refused\n", mask);
        return 0;
    }
    return 1;
}

int dma_mask_set(device_record* dev, u64 mask) {
    if (!dev || !dev->dma_mask || !dma_ops_supported(dev, mask)) return -eio;
    *dev->dma_mask = mask;
    return 0;
}

void* dma_coherent_alloc_generic(device_record* dev, size_t size, u64* bus, allocation_flags flags) {
    // Only the low 32 bits of the coherent mask count, so a 40-bit mask gives a 4 GB limit. With
    // no device or a zero result, the limit is 16 MB under alloc_dma, else 4 GB.
    u64 limit = dev ? u64(u32(dev->coherent_dma_mask)) : 0;
    if (!limit) limit = (flags & alloc_dma) ? mask_24 : mask_32;
    // Whole pages from the linear map: a high page would have no kernel address to give back.
    flags = (flags & ~alloc_highmem) | alloc_zero;
    unsigned order = order_of_size(size);
    for (;;) {
        void* p = dma_pages.alloc(flags, order);
        if (!p) return nullptr;
        u64 addr = dma_pages.physical(p);
        // The block's last byte must be reachable: a block ending exactly at the mask fits.
        if (size && addr + size - 1 > limit) {
            dma_pages.free(p, order);
            // There is one retry at most: it sets alloc_dma, and a block that is still too high
            // with that flag ends the loop.
            if (limit == mask_32 || (flags & alloc_dma)) return nullptr;
            flags = (flags & ~(alloc_dma | alloc_dma32)) | alloc_dma;
            continue;
        }
        *bus = addr;
        return p;
    }
}

void dma_direct_free_coherent(device_record*, size_t size, void* address, u64) {
    // The order is worked out from size again, so the caller must pass the size it allocated with:
    // with 4 KB pages, 5000 bytes is order 1, two pages.
    dma_pages.free(address, order_of_size(size));
}

int dma_direct_address_check(const char* op, device_record* dev, u64 bus, size_t size) {
    if (!dev) return 1;
    if (!dev->dma_mask) return 0;
    u64 mask = *dev->dma_mask;
    // Bus address 0xfffff000 with size 0x1000 ends at 0xffffffff and fits a 32-bit mask. Size 0
    // tests the bus address alone.
    if (bus + (size ? size - 1 : 0) <= mask) return 1;
    if (mask >= mask_32)
        device_log_error(dev, "%s: bus address %#llx + %#zx beyond mask %#llx\n", op, bus, size, mask);
    return 0;
}

u64 dma_direct_map_page(device_record* dev, page_record* page, u32 offset, size_t size, int, u32) {
    u64 bus = page_physical(page) + offset;
    KERN_WARN_IF(size == 0);
    return dma_direct_address_check("map page", dev, bus, size) ? bus : 0;
}

int dma_direct_map_sg(device_record* dev, scatter_list_entry* first, int count, int, u32) {
    KERN_WARN_IF(count == 0 || !first || first->length == 0);
    scatter_list_entry* e = first;
    for (int i = 0; i < count; i++, e = scatter_list_next(e)) {
        if (!e) return 0;  // the list ends before count entries
        page_record* page = scatter_list_page(e);
        KERN_ASSERT(page != nullptr);
        e->dma_address = page_physical(page) + e->offset;
        // Stopping part-way needs no undoing, since a direct mapping holds no resource for the
        // entries already done.
        if (!dma_direct_address_check("map list", dev, e->dma_address, e->length)) return 0;
        e->dma_length = e->length;
    }
    return count;
}

// With supported left null, dma_ops_supported falls through to its own mask checks.
const dma_operation_table dma_direct_operations = {
    .alloc_coherent = dma_coherent_alloc_generic,
    .free_coherent = dma_direct_free_coherent,
    .map_page = dma_direct_map_page,
    .map_sg = dma_direct_map_sg,
    .supported = nullptr,
};
const dma_operation_table* default_dma_ops_ptr = &dma_direct_operations;

}  // namespace kern
