// The contiguous area behind a channel buffer. The image maps separate pages into kernel
// virtual space, with no execute; the host build cannot reach kernel virtual areas, so there
// the pages come as one run of the linear window, split into pages of their own.
#include "services/data_channel.h"

#include "memory/objects/kvirt_area.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"

namespace kern {

void* datachan_area_map(page_record** pages, u32 count) {
#if KERN_IMAGE
    for (u32 i = 0; i < count; i++) {
        pages[i] = pages_alloc(alloc_kernel, 0);
        if (!pages[i]) {
            while (i--) page_ref_drop(pages[i]);
            return nullptr;
        }
    }
    void* start = kvirt_map_pages(pages, count, 0, kvirt_kernel_prot);
    if (!start)
        for (u32 i = 0; i < count; i++) page_ref_drop(pages[i]);
    return start;
#else
    char* start = static_cast<char*>(pages_alloc_exact(size_t(count) * 4096, alloc_kernel));
    if (!start) return nullptr;
    for (u32 i = 0; i < count; i++) pages[i] = virt_to_page(start + size_t(i) * 4096);
    return start;
#endif
}

void datachan_area_unmap(void* start, page_record** pages, u32 count) {
#if KERN_IMAGE
    kvirt_unmap(start);
#else
    (void)start;
#endif
    for (u32 i = 0; i < count; i++) page_ref_drop(pages[i]);
}

}  // namespace kern
