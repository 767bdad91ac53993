// Range isolation: block by block through the allocator's own isolation, so that a failure
// part way leaves every block as it was.
#include "memory/pages/page_range_isolate.h"

#include "base/assertion.h"
#include "base/spinlock.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/pages/zone_setup.h"

namespace kern {

namespace {

void range_check(u32 start, u32 end) {
    KERN_ASSERT(!(start & (page_block_pages - 1)) && !(end & (page_block_pages - 1)));
    KERN_ASSERT(start <= end);
}

}  // namespace

int page_range_isolate(u32 start_frame, u32 end_frame) {
    range_check(start_frame, end_frame);
    u32 pfn = start_frame;
    for (; pfn < end_frame; pfn += page_block_pages) {
        if (pfn >= page_frame_limit) break;
        if (page_block_isolate(pfn_to_page(pfn))) break;
    }
    if (pfn >= end_frame || pfn >= page_frame_limit) return 0;
    // Undo only what this call isolated: the failing block and later ones were left alone.
    for (u32 done = start_frame; done < pfn; done += page_block_pages) page_block_unisolate(pfn_to_page(done));
    return -ebusy;
}

void page_range_unisolate(u32 start_frame, u32 end_frame) {
    range_check(start_frame, end_frame);
    for (u32 pfn = start_frame; pfn < end_frame && pfn < page_frame_limit; pfn += page_block_pages) {
        page_record* page = pfn_to_page(pfn);
        if (page_block_type(page) == mobility_isolated) page_block_unisolate(page);
    }
}

int page_range_isolated_test(u32 start_frame, u32 end_frame) {
    range_check(start_frame, end_frame);
    if (end_frame > page_frame_limit) end_frame = page_frame_limit & ~(page_block_pages - 1);
    if (start_frame >= end_frame) return 0;
    for (u32 pfn = start_frame; pfn < end_frame; pfn += page_block_pages)
        if (page_block_type(pfn_to_page(pfn)) != mobility_isolated) return -ebusy;
    zone_record* z = page_zone(pfn_to_page(start_frame));
    spinlock_irqsave_guard g(z->lock);
    u32 pfn = start_frame;
    while (pfn < end_frame) {
        page_record* p = pfn_to_page(pfn);
        if (p->map_count == map_count_buddy) {
            pfn += 1u << p->private_word;
        } else if (page_ref_count(compound_head(p)) == 0 && p->private_word == mobility_isolated) {
            pfn++;  // freed after the isolation, waiting on no per-CPU list
        } else {
            break;
        }
    }
    return pfn >= end_frame ? 0 : -ebusy;
}

}  // namespace kern
