#pragma once
// Direct I/O in host tests: "user memory" is a run of kernel pages, and pinning takes a
// reference on each.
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

}  // namespace kern
