#pragma once
// Direct and asynchronous I/O in host tests: "user memory" is a run of kernel pages, pinning
// takes a reference on each, and a completion ring is "mapped" as fresh zeroed pages.
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/space/fault.h"

namespace kern {

inline long kernel_pages_pin(uptr start, long count, bool, page_record** pages) {
    for (long i = 0; i < count; ++i) {
        pages[i] = virt_to_page(reinterpret_cast<void*>(start + uptr(i) * page_size));
        page_ref_take(pages[i]);
    }
    return count;
}

inline int kernel_ring_map(u32 pages, page_record** out, uptr* address) {
    auto* a = static_cast<u8*>(pages_alloc_exact(pages * page_size, alloc_kernel | alloc_zero));
    if (!a)
        return -enomem;
    for (u32 i = 0; i < pages; ++i) {
        out[i] = virt_to_page(a + i * page_size);
        page_ref_take(out[i]);
    }
    *address = uptr(a);
    return 0;
}
inline void kernel_ring_unmap(uptr address, u32 bytes) { pages_free_exact(reinterpret_cast<void*>(address), bytes); }

}  // namespace kern
