// The page cache's events: one class for a page's addition and deletion, naming the file by
// its device and inode number and the page by its address, frame and byte offset.
#include "memory/cache/page_cache.h"
#include "memory/cache/page_cache_trace.h"
#include "memory/pages/page_record.h"
#include "trace/events/event_class.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

KERN_TRACEPOINT_DEFINE(page_cache_add);
KERN_TRACEPOINT_DEFINE(page_cache_delete);

namespace {

u32 address(const void* p) { return u32(uptr(p)); }

// The superblock's device; an inode without one (a device's own inode) names its device.
u32 owner_device(const inode_record* inode) {
    if (!inode) return 0;
    return inode->sb ? inode->sb->device_number : inode->device_number;
}

struct page_cache_layout {
    static constexpr event_field fields[] = {{"void*", "page", 12, 4, 0, false, true},
                                             {"unsigned long", "ino", 16, 4},
                                             {"unsigned long", "index", 20, 4},
                                             {"unsigned int", "dev", 24, 4}};
    static constexpr u32 fixed_size = 28;
    template <typename F>
    static void values(F f, const page_record* page) {
        file_mapping_record* m = page_mapping(page);
        const inode_record* owner = m ? m->owner : nullptr;
        f(address(page), owner ? owner->number : 0u, page->index, owner_device(owner));
    }
    // The frame from the recorded address: the low 32 bits are the whole address here, and
    // enough for the difference on a wider host.
    static int print(tracetext_buffer* b, const u8* r) {
        u32 page = event_record_word<u32>(r, 12), dev = event_record_word<u32>(r, 24);
        u32 index = event_record_word<u32>(r, 20);
        return tracetext_printf(b, "dev %u:%u ino %u page=0x%x pfn=%u ofs=%llu\n", dev >> 20, dev & 0xfffff,
                                event_record_word<u32>(r, 16), page,
                                (page - address(page_record_base)) / u32(sizeof(page_record)),
                                static_cast<unsigned long long>(u64(index) << 12));
    }
};

using page_cache_class = event_class<page_cache_layout, const page_record*>;
constinit trace_event_family page_cache_family = page_cache_class::family("page_cache");

}  // namespace

#define KERN_PAGE_CACHE_FORMAT                                                                            \
    "\"dev %d:%d ino %lu page=%p pfn=%lu ofs=%lu\", REC->dev >> 20, REC->dev & 0xfffff, REC->ino, "      \
    "REC->page, (REC->page - page_record_array) / 32, REC->index << 12"
KERN_TRACE_EVENT(page_cache_family, page_cache_add, KERN_PAGE_CACHE_FORMAT);
KERN_TRACE_EVENT(page_cache_family, page_cache_delete, KERN_PAGE_CACHE_FORMAT);

}  // namespace kern
